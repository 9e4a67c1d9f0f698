#pragma once

// The two places the clipboard can be (platform/clipboard.hpp): the folder
// (clipboard_folder.cpp) and the desktop's clipboard (clipboard_desktop.cpp).
// clipboard.cpp chooses one per process and forwards to it.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clipboard.hpp"

namespace hl::platform {

std::expected<PreparedFormat, std::string> prepare_in_folder(std::string_view format, ByteView data);
PreparedFormat prepare_in_memory(std::string_view format, ByteView data);
std::expected<PreparedFormat, std::string> reserve_in_folder(std::string_view format, std::uint64_t size);
std::expected<void, std::string> write_in_folder(const PreparedFormat& reserved, std::uint64_t offset, ByteView data);

namespace clipboard_folder {
std::uint64_t sequence_number();
std::expected<std::unique_ptr<ClipboardOpening>, std::string> open();
std::expected<std::unique_ptr<ClipboardWatch>, std::string> watch();
}  // namespace clipboard_folder

namespace clipboard_desktop {
// Loads the clipboard module and opens the display on the GTK thread; the
// reason sentence when that fails.
std::expected<void, std::string> start();
std::uint64_t sequence_number();
std::expected<std::unique_ptr<ClipboardOpening>, std::string> open();
std::expected<std::unique_ptr<ClipboardWatch>, std::string> watch();
}  // namespace clipboard_desktop

}  // namespace hl::platform
