#pragma once

// The system clipboard and its change notifications.
//
// On this host a folder stands for the clipboard: one file per format, named
// after the format and holding its exact bytes, each replaced atomically, and a
// change counter (".sequence"). A file lock (".lock") plays the part of the
// clipboard being open: only one opener at a time, in this process or another.
// inotify on the folder plays the part of the listener window. A person or a
// test copies "on the PC" by writing a format file there, e.g.
//   printf 'hi' | iconv -t UTF-16LE > "$dir/CF_UNICODETEXT"
// and reads what the phone pushed from the same files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/bytes.hpp"

namespace hl::platform {

// Format names (and file names in the folder).
inline constexpr std::string_view kFormatUnicodeText = "CF_UNICODETEXT";  // UTF-16LE, NUL-terminated
inline constexpr std::string_view kFormatHtml = "HTML Format";            // CF_HTML block, UTF-8
inline constexpr std::string_view kFormatPng = "PNG";                     // a PNG file
inline constexpr std::string_view kFormatDibV5 = "CF_DIBV5";              // BITMAPV5HEADER + pixels

// The clipboard folder: $HL_CLIPBOARD_DIR when set and absolute, else
// <local app data>/Harborlume/clipboard (temporary folder when unresolvable).
std::filesystem::path clipboard_dir();

// The change counter: grows by one with every close after a change made
// through ClipboardAccess; 0 before the first.
std::uint64_t clipboard_sequence_number();

// A format's bytes written into the clipboard folder ahead of an opening, under
// a hidden name of their own: no part of the clipboard until
// ClipboardAccess::set puts them in place (as often as it is called), removed
// when dropped. A large format can so be written while the rest of an item is
// still being made. Move-only.
class PreparedFormat {
 public:
  static std::expected<PreparedFormat, std::string> write(std::string_view format, ByteView data);

  PreparedFormat(PreparedFormat&& other) noexcept;
  PreparedFormat& operator=(PreparedFormat&&) = delete;
  PreparedFormat(const PreparedFormat&) = delete;
  ~PreparedFormat();

 private:
  friend class ClipboardAccess;
  PreparedFormat(std::string format, std::filesystem::path path) : format_(std::move(format)), path_(std::move(path)) {}
  std::string format_;
  std::filesystem::path path_;  // empty once moved from
};

// One opening of the clipboard. Move-only; closing (destruction) releases it
// and, when something was set or emptied, advances the change counter.
class ClipboardAccess {
 public:
  // One try, as OpenClipboard: fails at once while another opener holds it.
  static std::expected<ClipboardAccess, std::string> open();

  ClipboardAccess(ClipboardAccess&& other) noexcept;
  ClipboardAccess& operator=(ClipboardAccess&&) = delete;
  ClipboardAccess(const ClipboardAccess&) = delete;
  ~ClipboardAccess();

  // Removes every format.
  std::expected<void, std::string> empty();
  // Sets one format; the bytes replace any earlier content atomically.
  std::expected<void, std::string> set(std::string_view format, ByteView data);
  // Sets the prepared format to its bytes, as set(format, data) does.
  std::expected<void, std::string> set(const PreparedFormat& prepared);
  bool available(std::string_view format) const;
  // The format's bytes (the whole file), or an error when it is absent.
  std::expected<Bytes, std::string> get(std::string_view format) const;

 private:
  ClipboardAccess(std::filesystem::path dir, int lock_fd) : dir_(std::move(dir)), lock_fd_(lock_fd) {}
  std::filesystem::path dir_;
  int lock_fd_ = -1;
  bool changed_ = false;
  std::future<void> removing_;  // the emptied formats' bytes, removed beside the rest
};

// Change notifications of the clipboard folder (the listener window).
class ClipboardWatch {
 public:
  // Fails when the folder cannot be created or watched.
  static std::expected<std::unique_ptr<ClipboardWatch>, std::string> start();

  virtual ~ClipboardWatch() = default;
  // Blocks until the clipboard changes; returns the number of notifications
  // (at least 1), or 0 once stop() was called or the watch broke.
  virtual int wait() = 0;
  // Makes wait() return 0, now and from then on. Safe from any thread.
  virtual void stop() = 0;
};

}  // namespace hl::platform
