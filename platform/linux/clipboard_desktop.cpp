// The desktop's clipboard (the X11 CLIPBOARD selection through the clipboard
// module), in the clipboard formats its callers speak: each format becomes
// the desktop's type for it and back (platform/clipboard.hpp has the table).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "clipboard_gtk_module.hpp"
#include "clipboard_places.hpp"
#include "core/encoding.hpp"
#include "gtk_thread.hpp"
#include "platform/modules.hpp"

namespace hl::platform {
namespace {

constexpr std::string_view kUtf8String = "UTF8_STRING";
constexpr std::string_view kTextPlainUtf8 = "text/plain;charset=utf-8";
constexpr std::string_view kTextHtml = "text/html";
constexpr std::string_view kImagePng = "image/png";
constexpr std::string_view kImageBmp = "image/bmp";
constexpr std::size_t kBmpFileHeader = 14;

// Set once by start(), before any other use; never destroyed, as the GTK
// thread's owner-change handler may run until the process ends.
std::shared_ptr<DesktopSelection>& selection() {
  static auto* s = new std::shared_ptr<DesktopSelection>;
  return *s;
}

// One opening at a time in this process, as the folder's lock gives.
std::mutex& opening_mutex() {
  static std::mutex m;
  return m;
}

using Shared = std::shared_ptr<const SelectionBytes>;

Shared share(ByteView data) { return std::make_shared<const SelectionBytes>(data.begin(), data.end()); }
Shared share(std::string_view text) { return share(as_bytes(text)); }

std::uint32_t u32_at(ByteView b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

// The fragment a CF_HTML block frames: by its StartFragment and EndFragment
// offsets (how every block is laid out, ours included); between the marker
// comments when the offsets are not usable; else the block itself.
std::string cf_html_fragment(ByteView block) {
  const std::string_view text(reinterpret_cast<const char*>(block.data()), block.size());
  auto offset = [&](std::string_view key) -> std::optional<std::size_t> {
    auto at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t value = 0, i = at + key.size(), digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 12; ++i, ++digits)
      value = value * 10 + static_cast<std::size_t>(text[i] - '0');
    if (digits == 0) return std::nullopt;
    return value;
  };
  auto from = offset("StartFragment:"), to = offset("EndFragment:");
  if (from && to && *from <= *to && *to <= text.size()) return std::string(text.substr(*from, *to - *from));
  constexpr std::string_view kStart = "<!--StartFragment-->", kEnd = "<!--EndFragment-->";
  auto start = text.find(kStart), end = text.find(kEnd);
  if (start != std::string_view::npos && end != std::string_view::npos && end >= start + kStart.size())
    return std::string(text.substr(start + kStart.size(), end - start - kStart.size()));
  return std::string(text);
}

// text/html as another program offers it: UTF-8 (a byte-order mark dropped),
// or UTF-16 with its mark, as some browsers give it.
std::string html_as_utf8(const SelectionBytes& bytes) {
  ByteView b(bytes);
  if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return to_string(b.subspan(3));
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) return utf8_from_utf16le(b.subspan(2));
  if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
    Bytes le(b.begin() + 2, b.end() - (b.size() % 2));
    for (std::size_t i = 0; i + 1 < le.size(); i += 2) std::swap(le[i], le[i + 1]);
    return utf8_from_utf16le(le);
  }
  return to_string(b);
}

// A BMP file of a device-independent bitmap: the file header before it, whose
// pixel offset counts the header, its colour masks and its palette.
Shared bmp_file(ByteView dib) {
  std::size_t pixels_at = kBmpFileHeader + dib.size();
  if (dib.size() >= 16) {
    const std::uint32_t header = u32_at(dib, 0);
    const std::uint16_t bits = static_cast<std::uint16_t>(dib[14] | dib[15] << 8);
    std::uint32_t colours = dib.size() >= 36 && header >= 36 ? u32_at(dib, 32) : 0;
    if (colours == 0 && bits <= 8) colours = 1u << bits;
    const std::uint32_t compression = dib.size() >= 20 && header >= 20 ? u32_at(dib, 16) : 0;
    const std::size_t masks = header == 40 && (compression == 3 || compression == 6) ? (compression == 3 ? 12 : 16) : 0;
    const std::size_t entry = header == 12 ? 3 : 4;
    pixels_at = kBmpFileHeader + header + masks + std::size_t{colours} * entry;
  }
  auto file = std::make_shared<SelectionBytes>(kBmpFileHeader + dib.size());
  auto put32 = [&](std::size_t at, std::size_t v) {
    for (int i = 0; i < 4; ++i) (*file)[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  (*file)[0] = 'B';
  (*file)[1] = 'M';
  put32(2, file->size());
  put32(10, std::min(pixels_at, file->size()));
  std::memcpy(file->data() + kBmpFileHeader, dib.data(), dib.size());
  return file;
}

// Text as the desktop's types for it, both the same UTF-8 bytes.
std::vector<SelectionOffer> text_offers(const Shared& utf8) {
  return {{std::string(kUtf8String), utf8, true}, {std::string(kTextPlainUtf8), utf8, false}};
}

std::vector<SelectionOffer> offers_for(std::string_view format, const Shared& bytes,
                                       std::expected<void, std::string>& result) {
  if (format == kFormatUnicodeText) return text_offers(share(utf8_from_utf16le(*bytes)));
  if (format == kFormatHtml) return {{std::string(kTextHtml), share(cf_html_fragment(*bytes)), false}};
  if (format == kFormatPng) return {{std::string(kImagePng), bytes, false}};
  if (format == kFormatDibV5) return {{std::string(kImageBmp), bmp_file(*bytes), false}};
  result = std::unexpected("The clipboard format \"" + std::string(format) + "\" is not usable.");
  return {};
}

class DesktopOpening final : public ClipboardOpening {
 public:
  DesktopOpening(std::unique_lock<std::mutex> lock, std::shared_ptr<DesktopSelection> selection)
      : lock_(std::move(lock)), selection_(std::move(selection)) {}

  ~DesktopOpening() override {
    // The close: the formats set become the desktop's clipboard.
    if (changed_) (void)selection_->own(std::move(offers_));
  }

  std::expected<void, std::string> empty() override {
    changed_ = true;
    offers_.clear();
    return {};
  }

  std::expected<void, std::string> set(std::string_view format, ByteView data) override {
    return put(format, share(data));
  }

  // Valid UTF-8 without a NUL comes back unchanged from UTF-16 (which ends at
  // the first NUL and replaces what is not UTF-8): such text is offered as it
  // is, other text as that way makes it.
  std::expected<void, std::string> set_text(std::string_view utf8) override {
    if (!is_valid_utf8(utf8) || utf8.find('\0') != std::string_view::npos)
      return ClipboardOpening::set_text(utf8);
    changed_ = true;
    put_offers(text_offers(share(utf8)));
    return {};
  }

  std::expected<void, std::string> set(const PreparedFormat& prepared) override {
    if (!prepared.bytes())
      return std::unexpected("The clipboard format " + prepared.format() + " was not prepared for the desktop's clipboard.");
    return put(prepared.format(), prepared.bytes());
  }

  bool available(std::string_view format) const override {
    const auto& offered = targets();
    auto has = [&](std::string_view t) { return std::find(offered.begin(), offered.end(), t) != offered.end(); };
    if (format == kFormatUnicodeText)
      return has(kUtf8String) || has(kTextPlainUtf8) || has("STRING") || has("TEXT") || has("text/plain");
    if (format == kFormatHtml) return has(kTextHtml);
    if (format == kFormatPng) return has(kImagePng);
    if (format == kFormatDibV5) return has(kImageBmp);
    return false;
  }

  std::expected<Bytes, ClipboardGetError> get_at_most(std::string_view format, std::uint64_t limit) const override {
    auto failed = [](std::string message) { return std::unexpected(ClipboardGetError{std::move(message), std::nullopt}); };
    if (!available(format)) return failed("The clipboard holds no " + std::string(format) + " data.");
    // Text and HTML come as GTK gathers them, the limit applied to what came;
    // pictures, the large types, are read held to the limit as they come.
    auto held_to_limit = [&](std::expected<SelectionBytes, std::string> raw) -> std::expected<Bytes, ClipboardGetError> {
      if (!raw) return failed(std::move(raw.error()));
      if (raw->size() > limit)
        return std::unexpected(ClipboardGetError{"The clipboard's " + std::string(format) + " data is " +
                                                     std::to_string(raw->size()) + " bytes, more than " +
                                                     std::to_string(limit) + ".",
                                                 raw->size()});
      return std::move(*raw);
    };
    const auto& offered = targets();
    auto has = [&](std::string_view t) { return std::find(offered.begin(), offered.end(), t) != offered.end(); };
    if (format == kFormatUnicodeText) {
      // The UTF-8 types as their bytes stand; older text types as GTK converts them.
      std::expected<std::string, std::string> text = std::unexpected(std::string());
      for (std::string_view t : {kUtf8String, kTextPlainUtf8}) {
        if (!has(t)) continue;
        auto raw = selection_->contents(std::string(t));
        if (raw) {
          text = utf8_lossy(ByteView(*raw));
          break;
        }
      }
      if (!text) text = selection_->text();
      if (!text) return failed(std::move(text.error()));
      return held_to_limit(utf16le_with_nul(*text));
    }
    if (format == kFormatHtml) {
      auto raw = selection_->contents(std::string(kTextHtml));
      if (!raw) return failed(std::move(raw.error()));
      const std::string block = build_cf_html(html_as_utf8(*raw));
      return held_to_limit(SelectionBytes(block.begin(), block.end()));
    }
    auto held_read = [&](std::string_view target, std::uint64_t most) -> std::expected<Bytes, ClipboardGetError> {
      auto raw = selection_->contents_at_most(std::string(target), most);
      if (!raw) return std::unexpected(ClipboardGetError{std::move(raw.error().message), raw.error().over_limit});
      return std::move(*raw);
    };
    if (format == kFormatPng) return held_read(kImagePng, limit);
    auto raw = held_read(kImageBmp, limit > UINT64_MAX - kBmpFileHeader ? limit : limit + kBmpFileHeader);
    if (!raw) return raw;
    if (raw->size() <= kBmpFileHeader || (*raw)[0] != 'B' || (*raw)[1] != 'M')
      return failed("The clipboard's image/bmp is not a BMP file.");
    // The bitmap behind the file header, moved up within its own buffer.
    raw->erase(raw->begin(), raw->begin() + kBmpFileHeader);
    return raw;
  }

 private:
  std::expected<void, std::string> put(std::string_view format, const Shared& bytes) {
    std::expected<void, std::string> result;
    auto offers = offers_for(format, bytes, result);
    if (!result) return result;
    changed_ = true;
    put_offers(std::move(offers));
    return {};
  }

  // A format set again replaces its types.
  void put_offers(std::vector<SelectionOffer> offers) {
    std::erase_if(offers_, [&](const SelectionOffer& o) {
      return std::any_of(offers.begin(), offers.end(), [&](const SelectionOffer& n) { return n.target == o.target; });
    });
    offers_.insert(offers_.end(), std::make_move_iterator(offers.begin()), std::make_move_iterator(offers.end()));
  }

  // What the owner offers, asked once per opening (as the folder is looked at once).
  const std::vector<std::string>& targets() const {
    if (!targets_) targets_ = selection_->targets().value_or(std::vector<std::string>{});
    return *targets_;
  }

  std::unique_lock<std::mutex> lock_;
  std::shared_ptr<DesktopSelection> selection_;
  bool changed_ = false;
  std::vector<SelectionOffer> offers_;
  mutable std::optional<std::vector<std::string>> targets_;
};

class SelectionWatch final : public ClipboardWatch {
 public:
  explicit SelectionWatch(std::shared_ptr<DesktopSelection> s) : selection_(std::move(s)), seen_(selection_->changes()) {}

  int wait() override {
    while (!stopped_.load()) {
      const std::uint64_t now = selection_->wait_for_change(seen_);
      if (stopped_.load()) return 0;
      if (now > seen_) {
        const auto n = now - seen_;
        seen_ = now;
        return static_cast<int>(std::min<std::uint64_t>(n, 1000));
      }
    }
    return 0;
  }

  void stop() override {
    stopped_.store(true);
    selection_->wake();
  }

 private:
  std::shared_ptr<DesktopSelection> selection_;
  std::uint64_t seen_;  // the waiting thread's alone
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::expected<void, std::string> clipboard_desktop::start() {
  auto open = module_function<ClipboardModuleOpen>("clipboard", "hl_clipboard_gtk_open");
  if (!open) return std::unexpected(open.error());
  start_gtk_thread();
  SelectionOpened opened = std::unexpected(std::string());
  (*open)(opened);
  if (!opened) return std::unexpected(opened.error());
  selection() = std::move(*opened);
  return {};
}

std::uint64_t clipboard_desktop::sequence_number() { return selection()->changes(); }

std::expected<std::unique_ptr<ClipboardOpening>, std::string> clipboard_desktop::open() {
  std::unique_lock lock(opening_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) return std::unexpected(std::string("The clipboard is held open by another program."));
  return std::make_unique<DesktopOpening>(std::move(lock), selection());
}

std::expected<std::unique_ptr<ClipboardWatch>, std::string> clipboard_desktop::watch() {
  return std::make_unique<SelectionWatch>(selection());
}

}  // namespace hl::platform
