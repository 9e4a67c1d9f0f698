#pragma once

// The system clipboard and its change notifications, in the clipboard formats
// of the phone's other PC (names below); chosen once per process, at first use.
//
// In a desktop session (DISPLAY names an X display) this is the desktop's own
// clipboard, the CLIPBOARD selection, through GTK 3 on the process's GTK
// thread (the clipboard module, lib/harborlume/clipboard.so). Each format is
// offered to other programs, and read from them, as the desktop's type:
//   CF_UNICODETEXT  UTF8_STRING and text/plain;charset=utf-8 (UTF-8; STRING,
//                   TEXT and text/plain as GTK converts them, for old programs)
//   HTML Format     text/html: the fragment of the CF_HTML block; what another
//                   program offers is read back framed in a CF_HTML block
//   PNG             image/png, the file's bytes
//   CF_DIBV5        image/bmp: the bitmap behind a 14-byte BMP file header
// The listener is GTK's owner-change (XFixes): every change of the selection's
// owner, ours included, is one notification. A Wayland session gives its
// clipboard only to a focused window, so there the X11 backend of GDK is used
// through XWayland (the DISPLAY the session exports); the start line says
// which. Opening is a lock of this process only: another program never holds
// the desktop's clipboard open.
//
// Without a display (no DISPLAY, or one that cannot be opened), or with
// HL_CLIPBOARD=folder, a folder stands for the clipboard and is its record:
// one file per format, named after the format and holding its exact bytes,
// each replaced atomically, and a change counter (".sequence"). A file lock
// (".lock") plays the part of the clipboard being open: only one opener at a
// time, in this process or another. inotify on the folder plays the part of
// the listener window. A person or a test copies "on the PC" by writing a
// format file there, e.g.
//   printf 'hi' | iconv -t UTF-16LE > "$dir/CF_UNICODETEXT"
// and reads what the phone pushed from the same files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/bytes.hpp"

namespace hl::platform {

class ClipboardOpening;  // one opening, of the desktop's clipboard or of the folder

// Where the clipboard is, chosen once (at the first call of any function here).
struct ClipboardChoice {
  bool desktop = false;  // the desktop's clipboard; else the folder
  std::string why;       // for the folder: why not the desktop's
  bool xwayland = false; // the desktop's, reached through XWayland
};
const ClipboardChoice& choose_clipboard();
// For the start line: "the desktop's (X11)", "the desktop's (XWayland)" or
// "folder (no display)" and the like.
std::string clipboard_description(const ClipboardChoice& choice);

// The CF_HTML block for a fragment: the five header lines with their
// zero-padded byte offsets, then the <html><body> frame with the fragment
// between the StartFragment and EndFragment comments, lines joined by CR LF,
// no terminating NUL.
std::string build_cf_html(std::string_view fragment);

// Format names (and file names in the folder).
inline constexpr std::string_view kFormatUnicodeText = "CF_UNICODETEXT";  // UTF-16LE, NUL-terminated
inline constexpr std::string_view kFormatHtml = "HTML Format";            // CF_HTML block, UTF-8
inline constexpr std::string_view kFormatPng = "PNG";                     // a PNG file
inline constexpr std::string_view kFormatDibV5 = "CF_DIBV5";              // BITMAPV5HEADER + pixels

// The clipboard folder: $HL_CLIPBOARD_DIR when set and absolute, else
// <local app data>/Harborlume/clipboard (temporary folder when unresolvable).
std::filesystem::path clipboard_dir();

// The change counter. The folder's grows by one with every close after a
// change made through ClipboardAccess; the desktop's with every change of the
// owner this process has seen. 0 before the first.
std::uint64_t clipboard_sequence_number();

// A format's bytes made ready ahead of an opening (written into the clipboard
// folder under a hidden name of their own; for the desktop's clipboard, held
// in memory): no part of the clipboard until ClipboardAccess::set puts them in
// place (as often as it is called), removed when dropped. A large format can
// so be written while the rest of an item is still being made. Move-only.
class PreparedFormat {
 public:
  static std::expected<PreparedFormat, std::string> write(std::string_view format, ByteView data);
  // A format of `size` bytes whose parts are written as they become known
  // (write_at), in any order: the folder's file, of that size from the start.
  // The desktop's clipboard takes a format's bytes whole, so there this fails
  // and the bytes are set when the clipboard is.
  static std::expected<PreparedFormat, std::string> reserve(std::string_view format, std::uint64_t size);
  // Writes `data` at `offset` of a reserved format; fails past its size.
  std::expected<void, std::string> write_at(std::uint64_t offset, ByteView data) const;

  PreparedFormat(PreparedFormat&& other) noexcept;
  PreparedFormat& operator=(PreparedFormat&&) = delete;
  PreparedFormat(const PreparedFormat&) = delete;
  ~PreparedFormat();

  const std::string& format() const { return format_; }
  const std::filesystem::path& file() const { return path_; }  // the folder's
  const std::shared_ptr<const Bytes>& bytes() const { return bytes_; }  // the desktop's

 private:
  friend std::expected<PreparedFormat, std::string> prepare_in_folder(std::string_view format, ByteView data);
  friend std::expected<PreparedFormat, std::string> reserve_in_folder(std::string_view format, std::uint64_t size);
  friend PreparedFormat prepare_in_memory(std::string_view format, ByteView data);
  PreparedFormat(std::string format, std::filesystem::path path) : format_(std::move(format)), path_(std::move(path)) {}
  PreparedFormat(std::string format, std::shared_ptr<const Bytes> bytes)
      : format_(std::move(format)), bytes_(std::move(bytes)) {}
  std::string format_;
  std::filesystem::path path_;  // empty once moved from
  std::shared_ptr<const Bytes> bytes_;
};

// Why a format's bytes were not given.
struct ClipboardGetError {
  std::string message;  // the sentence
  // The format's size when it was more than the caller's limit.
  std::optional<std::uint64_t> over_limit;
};

// One opening of the clipboard. Move-only; closing (destruction) releases it
// and, when something was set or emptied, advances the folder's change counter
// or makes this process the owner of the desktop's clipboard with the formats
// set (the call returns once the desktop's clipboard offers them).
class ClipboardAccess {
 public:
  // One try, as OpenClipboard: fails at once while another opener holds it
  // ("The clipboard is held open by another program.").
  static std::expected<ClipboardAccess, std::string> open();

  explicit ClipboardAccess(std::unique_ptr<ClipboardOpening> opening);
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
  // Sets CF_UNICODETEXT to the text, as set(kFormatUnicodeText,
  // utf16le_with_nul(utf8)) does; the desktop's clipboard, which speaks
  // UTF-8, is given the text without the way through UTF-16 where that way
  // would give it back unchanged.
  std::expected<void, std::string> set_text(std::string_view utf8);
  bool available(std::string_view format) const;
  // The format's bytes (the whole file), or an error when it is absent.
  std::expected<Bytes, std::string> get(std::string_view format) const;
  // The same, held to `limit` bytes: a format of more is refused with its size
  // (the folder's file is then not read; the desktop's owner gives its bytes
  // whole, so they are read and dropped).
  std::expected<Bytes, ClipboardGetError> get_at_most(std::string_view format, std::uint64_t limit) const;

 private:
  std::unique_ptr<ClipboardOpening> opening_;  // none once moved from
};

// What one opening does, for each place the clipboard can be.
class ClipboardOpening {
 public:
  virtual ~ClipboardOpening() = default;  // the close
  virtual std::expected<void, std::string> empty() = 0;
  virtual std::expected<void, std::string> set(std::string_view format, ByteView data) = 0;
  virtual std::expected<void, std::string> set(const PreparedFormat& prepared) = 0;
  // By default through UTF-16 into set(format, data).
  virtual std::expected<void, std::string> set_text(std::string_view utf8);
  virtual bool available(std::string_view format) const = 0;
  virtual std::expected<Bytes, ClipboardGetError> get_at_most(std::string_view format, std::uint64_t limit) const = 0;
};

// Change notifications of the clipboard (the listener window).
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
