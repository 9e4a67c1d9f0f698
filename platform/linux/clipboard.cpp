// The clipboard's place, chosen once per process, and the forwarding to it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "clipboard_places.hpp"
#include "core/encoding.hpp"

namespace hl::platform {
namespace fs = std::filesystem;

// The static's initialiser runs once, even with several threads calling, so later changes to the
// environment have no effect. The override is tested first, then the display; the desktop is
// started only when both allow it. Each early return records its reason in why, which
// clipboard_description shows for the folder.
const ClipboardChoice& choose_clipboard() {
  static const ClipboardChoice choice = [] {
    ClipboardChoice c;
    if (const char* v = std::getenv("HL_CLIPBOARD"); v != nullptr && std::string_view(v) == "folder") {
      c.why = "HL_CLIPBOARD=folder";
      return c;
    }
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
      c.why = "no display";
      return c;
    }
    if (auto started = clipboard_desktop::start(); !started) {
      c.why = started.error();
      return c;
    }
    c.desktop = true;
    // Both display variables being set is taken to mean that the X server is XWayland. Here this
    // changes only the description.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    c.xwayland = wayland != nullptr && *wayland != '\0';
    return c;
  }();
  return choice;
}

std::string clipboard_description(const ClipboardChoice& choice) {
  if (choice.desktop) return choice.xwayland ? "the desktop's (XWayland)" : "the desktop's (X11)";
  return "folder (" + choice.why + ")";
}

std::string build_cf_html(std::string_view fragment) {
  // Header lines are fixed-width (10-digit offsets), so the offsets are known
  // before the block is written: the header is 103 bytes, "<html>" starts at 105.
  constexpr std::size_t kStartHtml = 105;
  // 105 plus "<html>" and "<body>" with their line ends (8 each) and "<!--StartFragment-->" with
  // its own (22) makes 143. Any change to the literals below must change these constants too.
  constexpr std::size_t kStartFragment = 143;
  constexpr std::size_t kTail = 38;  // CR LF + "<!--EndFragment-->" CR LF "</body>" CR LF "</html>"
  // Offsets count bytes, not characters. A 5-byte fragment ends at 148 and the block at 186, which
  // is also its total length.
  const std::size_t end_fragment = kStartFragment + fragment.size();
  const std::size_t end_html = end_fragment + kTail;
  char header[160];
  // %010zu sets a minimum width, so the fixed header length holds while each offset fits in ten
  // digits.
  std::snprintf(header, sizeof header,
                "Version:0.9\r\nStartHTML:%010zu\r\nEndHTML:%010zu\r\nStartFragment:%010zu\r\nEndFragment:%010zu",
                kStartHtml, end_html, kStartFragment, end_fragment);
  std::string block(header);
  block += "\r\n<html>\r\n<body>\r\n<!--StartFragment-->\r\n";
  block += fragment;
  block += "\r\n<!--EndFragment-->\r\n</body>\r\n</html>";
  return block;
}

std::uint64_t clipboard_sequence_number() {
  return choose_clipboard().desktop ? clipboard_desktop::sequence_number() : clipboard_folder::sequence_number();
}

// Opens whichever place choose_clipboard settled on; the other methods forward to that opening.
std::expected<ClipboardAccess, std::string> ClipboardAccess::open() {
  auto opened = choose_clipboard().desktop ? clipboard_desktop::open() : clipboard_folder::open();
  if (!opened) return std::unexpected(opened.error());
  return ClipboardAccess(std::move(*opened));
}

ClipboardAccess::ClipboardAccess(std::unique_ptr<ClipboardOpening> opening) : opening_(std::move(opening)) {}
// The moved-from object has no opening left and must not be used for clipboard calls.
ClipboardAccess::ClipboardAccess(ClipboardAccess&& other) noexcept = default;
ClipboardAccess::~ClipboardAccess() = default;

std::expected<void, std::string> ClipboardAccess::empty() { return opening_->empty(); }
std::expected<void, std::string> ClipboardAccess::set(std::string_view format, ByteView data) {
  return opening_->set(format, data);
}
std::expected<void, std::string> ClipboardAccess::set(const PreparedFormat& prepared) {
  return opening_->set(prepared);
}
std::expected<void, std::string> ClipboardAccess::set_text(std::string_view utf8) { return opening_->set_text(utf8); }

// Text is stored as UTF-16 under kFormatUnicodeText, through the opening's own set.
std::expected<void, std::string> ClipboardOpening::set_text(std::string_view utf8) {
  const Bytes utf16 = utf16le_with_nul(utf8);
  return set(kFormatUnicodeText, utf16);
}
bool ClipboardAccess::available(std::string_view format) const { return opening_->available(format); }
std::expected<Bytes, std::string> ClipboardAccess::get(std::string_view format) const {
  // The largest limit stands for no limit. Callers of get receive only the message of a
  // ClipboardGetError; get_at_most passes on the whole error.
  auto got = opening_->get_at_most(format, UINT64_MAX);
  if (!got) return std::unexpected(std::move(got.error().message));
  return std::move(*got);
}
std::expected<Bytes, ClipboardGetError> ClipboardAccess::get_at_most(std::string_view format,
                                                                     std::uint64_t limit) const {
  return opening_->get_at_most(format, limit);
}

// Prepares the data before the clipboard is opened: in memory for the desktop, in a file for the
// folder. ClipboardAccess::set then takes the result.
std::expected<PreparedFormat, std::string> PreparedFormat::write(std::string_view format, ByteView data) {
  if (choose_clipboard().desktop) return prepare_in_memory(format, data);
  return prepare_in_folder(format, data);
}

std::expected<PreparedFormat, std::string> PreparedFormat::reserve(std::string_view format, std::uint64_t size) {
  if (choose_clipboard().desktop)
    return std::unexpected("The clipboard format " + std::string(format) +
                           " cannot be written in parts: the desktop's clipboard takes its bytes whole.");
  return reserve_in_folder(format, size);
}

std::expected<void, std::string> PreparedFormat::write_at(std::uint64_t offset, ByteView data) const {
  // An empty path_ marks a format held in memory or already moved from, so there is no file to
  // write to.
  if (path_.empty()) return std::unexpected("The clipboard format " + format_ + " was not reserved in the clipboard folder.");
  return write_in_folder(*this, offset, data);
}

PreparedFormat prepare_in_memory(std::string_view format, ByteView data) {
  // Copies the data, so the caller's buffer need not outlive the call.
  return PreparedFormat(std::string(format), std::make_shared<const Bytes>(data.begin(), data.end()));
}

PreparedFormat::PreparedFormat(PreparedFormat&& other) noexcept
    : format_(std::move(other.format_)),
      path_(std::exchange(other.path_, fs::path())),
      bytes_(std::move(other.bytes_)) {}

PreparedFormat::~PreparedFormat() {
  if (path_.empty()) return;
  std::error_code ec;
  // With an error code, remove does not throw from the destructor, and a file that is already gone
  // is no error.
  fs::remove(path_, ec);
}

// Uses the same choice as ClipboardAccess::open, so the watch follows the place that is read and
// written.
std::expected<std::unique_ptr<ClipboardWatch>, std::string> ClipboardWatch::start() {
  return choose_clipboard().desktop ? clipboard_desktop::watch() : clipboard_folder::watch();
}

}  // namespace hl::platform
