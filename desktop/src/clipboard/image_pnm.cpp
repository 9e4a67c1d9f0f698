// Netpbm images: P1 and P4 (bitmaps, 1 = black), P2 and P5 (grey), P3 and P6
// (RGB), plain (ASCII) and raw, with any maximum sample value up to 65535;
// samples above 255 are two bytes, big-endian.

#include "clipboard/image_decoders.hpp"

namespace hl::image {

namespace {

bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}

  // Skips whitespace and "#" comments (to the end of their line).
  void skip_space() {
    while (at_ < in_.size()) {
      if (is_space(in_[at_])) {
        ++at_;
      } else if (in_[at_] == '#') {
        while (at_ < in_.size() && in_[at_] != '\n' && in_[at_] != '\r') ++at_;
      } else {
        return;
      }
    }
  }

  // A decimal number after optional whitespace; none when absent or above `max`.
  std::optional<std::uint64_t> number(std::uint64_t max) {
    skip_space();
    if (at_ >= in_.size() || !is_digit(in_[at_])) return std::nullopt;
    std::uint64_t v = 0;
    while (at_ < in_.size() && is_digit(in_[at_])) {
      v = v * 10 + (in_[at_++] - '0');
      if (v > max) return std::nullopt;
    }
    return v;
  }

  // A plain bitmap's digit: "0" or "1", with or without whitespace between.
  std::optional<std::uint8_t> bit() {
    skip_space();
    if (at_ >= in_.size() || (in_[at_] != '0' && in_[at_] != '1')) return std::nullopt;
    return static_cast<std::uint8_t>(in_[at_++] - '0');
  }

  std::size_t at() const { return at_; }
  void advance(std::size_t n) { at_ += n; }
  std::size_t left() const { return in_.size() - at_; }
  bool at_space() const { return at_ < in_.size() && is_space(in_[at_]); }

 private:
  ByteView in_;
  std::size_t at_ = 0;
};

std::unexpected<std::string> bad(std::string why) { return fail("The PNM image " + why + "."); }

}  // namespace

Decoded decode_pnm(ByteView file) {
  if (file.size() < 3 || file[0] != 'P' || file[1] < '1' || file[1] > '6') return bad("has no PNM signature");
  const int kind = file[1] - '0';
  const bool plain = kind <= 3;
  const bool bitmap = kind == 1 || kind == 4;
  const int samples = (kind == 3 || kind == 6) ? 3 : 1;
  Reader r(file);
  r.advance(2);
  if (!r.at_space() && file[2] != '#') return bad("has no PNM signature");
  const auto width = r.number(UINT32_MAX);
  const auto height = r.number(UINT32_MAX);
  if (!width || !height) return bad("has no valid size");
  std::uint64_t maxval = 1;
  if (!bitmap) {
    const auto m = r.number(65535);
    if (!m || *m == 0) return bad("has no valid maximum value (1 to 65535)");
    maxval = *m;
  }
  if (auto ok = check_size(*width, *height); !ok) return std::unexpected(ok.error());
  const std::uint64_t w = *width, h = *height, pixels = w * h;

  // What the data must at least hold: raw samples are whole bytes (bitmaps a
  // bit, rows padded to bytes); plain samples are a digit and a separator each
  // (bitmap digits need no separator).
  if (!plain) {
    if (!r.at_space()) return bad("has no whitespace after its header");
    r.advance(1);
  }
  const std::uint64_t bytes_per_sample = maxval > 255 ? 2 : 1;
  std::uint64_t needed = 0;
  if (kind == 4) needed = ((w + 7) / 8) * h;
  else if (!plain) needed = pixels * samples * bytes_per_sample;
  else if (bitmap) needed = pixels;
  else needed = pixels * samples * 2 - 1;
  if (r.left() < needed) return bad("is truncated");

  RgbaImage img = blank(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  const std::size_t data = r.at();
  auto scale = [&](std::uint64_t v) { return static_cast<std::uint8_t>((v * 255 + maxval / 2) / maxval); };
  for (std::uint64_t i = 0; i < pixels; ++i) {
    std::uint8_t* p = img.pixels.data() + i * 4;
    p[3] = 255;
    if (bitmap) {
      std::uint8_t black = 0;
      if (kind == 4) {
        const std::uint64_t x = i % w, y = i / w;
        black = (file[data + y * ((w + 7) / 8) + x / 8] >> (7 - x % 8)) & 1;
      } else {
        const auto b = r.bit();
        if (!b) return bad("has a sample that is not 0 or 1");
        black = *b;
      }
      p[0] = p[1] = p[2] = black ? 0 : 255;
      continue;
    }
    std::uint8_t v[3];
    for (int s = 0; s < samples; ++s) {
      std::uint64_t sample = 0;
      if (plain) {
        const auto n = r.number(65535);
        if (!n) return bad("has a sample that is not a number");
        sample = *n;
      } else {
        const std::size_t at = data + (i * samples + s) * bytes_per_sample;
        sample = bytes_per_sample == 2 ? (std::uint64_t{file[at]} << 8 | file[at + 1]) : file[at];
      }
      if (sample > maxval) return bad("has a sample above its maximum value");
      v[s] = scale(sample);
    }
    p[0] = v[0], p[1] = v[samples == 3 ? 1 : 0], p[2] = v[samples == 3 ? 2 : 0];
  }
  return img;
}

}  // namespace hl::image
