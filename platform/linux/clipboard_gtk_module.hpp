#pragma once

// The clipboard module's one entry, hl_clipboard_gtk_open (clipboard_gtk_module.cpp,
// loaded from lib/harborlume/clipboard.so by clipboard_desktop.cpp once the
// process's GTK thread runs): opens the display with GDK's X11 backend on that
// thread and gives the CLIPBOARD selection as a DesktopSelection. Every call
// of it may be made from any thread but the GTK thread; each runs its GTK part
// there and waits for it.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <optional>
#include <vector>

namespace hl::platform {

using SelectionBytes = std::vector<std::uint8_t>;

// Why a held read gave nothing: the sentence, and the size met when the
// owner had more than the limit.
struct SelectionReadError {
  std::string message;
  std::optional<std::uint64_t> over_limit;
};

// One type offered while this process owns the selection.
struct SelectionOffer {
  std::string target;                           // "UTF8_STRING", "image/png", ...
  std::shared_ptr<const SelectionBytes> bytes;  // given as they are
  // Also offered as GTK's text targets (STRING, TEXT, text/plain, ...), which
  // GTK converts the bytes (UTF-8) to for each asker.
  bool as_text_too = false;
};

class DesktopSelection {
 public:
  virtual ~DesktopSelection() = default;
  // Makes this process the owner with these offers (none: the owner with
  // nothing to give), once the selection is ours.
  virtual std::expected<void, std::string> own(std::vector<SelectionOffer> offers) = 0;
  // The types the owner offers (none without an owner).
  virtual std::expected<std::vector<std::string>, std::string> targets() = 0;
  // The owner's bytes for one type.
  virtual std::expected<SelectionBytes, std::string> contents(const std::string& target) = 0;
  // The same, held to `limit` bytes: read into one buffer of the size the
  // owner announces, and past the limit taken from the owner (which must
  // finish its transfer) and dropped as it comes; the error then has the size.
  virtual std::expected<SelectionBytes, SelectionReadError> contents_at_most(const std::string& target,
                                                                            std::uint64_t limit) = 0;
  // The owner's text as UTF-8, in whatever text type it offers (GTK converts).
  virtual std::expected<std::string, std::string> text() = 0;
  // The owner changes seen so far (owner-change, ours included).
  virtual std::uint64_t changes() = 0;
  // Waits until changes() passes `seen` or wake() is called; gives changes().
  virtual std::uint64_t wait_for_change(std::uint64_t seen) = 0;
  // Ends every wait_for_change now.
  virtual void wake() = 0;
};

using SelectionOpened = std::expected<std::shared_ptr<DesktopSelection>, std::string>;
using ClipboardModuleOpen = void(SelectionOpened& out);

}  // namespace hl::platform
