/*
 * Converts clipboard data between byte layouts: it cuts the HTML fragment out of a marked block,
 * turns top-down RGBA pixels into a bottom-up BGRA bitmap, and computes one digest for a picture
 * from either pixel form. build_dibv5 and dibv5_digest mirror each other, the second undoing the
 * row order and channel swap of the first, so both forms of one picture hash alike. A change to
 * the header offsets, row order or swap must be made on both sides.
 */
#include "clipboard/formats.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/encoding.hpp"
#include "clipboard/image_decoders.hpp"
#include "core/sha256_stream.hpp"

namespace hl {

namespace {

constexpr std::string_view kStartMarker = "<!--StartFragment-->";
constexpr std::string_view kEndMarker = "<!--EndFragment-->";

void put_u16(std::span<std::uint8_t> out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get_u16(ByteView in, std::size_t at) {
  return static_cast<std::uint16_t>(in[at] | (in[at + 1] << 8));
}
// The upper half is widened before the shift, so its top bit is not shifted into the sign of an
// int.
std::uint32_t get_u32(ByteView in, std::size_t at) { return get_u16(in, at) | std::uint32_t{get_u16(in, at + 2)} << 16; }

// Changes ASCII letters only and keeps the length, so an offset found in the result is valid in
// the original text.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::optional<std::string> non_empty(std::string_view s) {
  s = trim_unicode_space(s);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

}  // namespace

std::optional<std::string> extract_html_fragment(ByteView block) {
  const std::string text = utf8_lossy(block);
  if (text.empty()) return std::nullopt;
  const auto start = text.find(kStartMarker);
  const auto end = text.find(kEndMarker);
  // An end marker that comes before the start marker's end is refused, which keeps `end - from`
  // from wrapping.
  if (start != std::string::npos && end != std::string::npos && end >= start + kStartMarker.size()) {
    const auto from = start + kStartMarker.size();
    // A blank fragment does not end the search; the whole block is tried next.
    if (auto f = non_empty(std::string_view(text).substr(from, end - from))) return f;
  }
  const std::string lower = ascii_lower(text);
  // "<html" wins even when a doctype precedes it: "<!DOCTYPE html><html>" yields text from
  // "<html>" on.
  auto at = lower.find("<html");
  if (at == std::string::npos) at = lower.find("<!doctype");
  if (at == std::string::npos) return std::nullopt;
  return non_empty(std::string_view(text).substr(at));
}

namespace image {

void write_dibv5_header(std::uint8_t* out, std::uint32_t width, std::uint32_t height) {
  std::span<std::uint8_t> h(out, kDibV5HeaderSize);
  // `out` may hold old bytes, and the fields not set below must read as zero.
  std::fill(h.begin(), h.end(), 0);
  put_u32(h, 0, kDibV5HeaderSize);
  put_u32(h, 4, width);
  put_u32(h, 8, height);  // positive height: rows bottom-up
  put_u16(h, 12, 1);      // planes
  put_u16(h, 14, 32);     // bits per pixel
  put_u32(h, 16, 3);      // BI_BITFIELDS
  // The masks apply to a little-endian word, so blue is the first byte in memory and alpha the
  // last.
  put_u32(h, 40, 0x00FF0000);  // red mask
  put_u32(h, 44, 0x0000FF00);  // green mask
  put_u32(h, 48, 0x000000FF);  // blue mask
  put_u32(h, 52, 0xFF000000);  // alpha mask
  put_u32(h, 56, 0x73524742);  // LCS_sRGB
  put_u32(h, 108, 4);          // LCS_GM_IMAGES
}

void swap_red_blue(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
  // Four pixels at a time, as one vector of words; each block is read whole
  // before it is written, so `dst` may be `src`.
  using Words = std::uint32_t __attribute__((vector_size(16)));
  // Bytes 11 22 33 44 load as 0x44332211 and become 0x44112233, stored as 33 22 11 44. Applying it
  // twice restores the input, so it serves both directions.
  auto swap = [](auto v) { return (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16); };
  std::size_t x = 0;
  for (; x + 4 <= pixels; x += 4) {
    Words v;
    std::memcpy(&v, src + 4 * x, sizeof v);
    v = swap(v);
    std::memcpy(dst + 4 * x, &v, sizeof v);
  }
  for (; x < pixels; ++x) {
    std::uint32_t v;
    std::memcpy(&v, src + 4 * x, 4);
    v = swap(v);
    std::memcpy(dst + 4 * x, &v, 4);
  }
}

// The size is hashed first, so a 2x3 and a 3x2 picture with the same pixel bytes get different
// digests.
PictureDigest::PictureDigest(std::uint32_t width, std::uint32_t height) {
  std::uint8_t size[8];
  put_u32(size, 0, width);
  put_u32(size, 4, height);
  sha_.update(size);
}

void PictureDigest::add(ByteView rgba_rows) { sha_.update(rgba_rows); }

std::string PictureDigest::final_hex() { return sha_.final_hex(); }

}  // namespace image

Bytes build_dibv5(const RgbaImage& image) {
  const std::size_t row = std::size_t{image.width} * 4;
  Bytes out(image::kDibV5HeaderSize + row * image.height);
  image::write_dibv5_header(out.data(), image.width, image.height);
  // Row y goes to row height - 1 - y: of three rows, the top one is written last in the bitmap.
  for (std::uint32_t y = 0; y < image.height; ++y)
    image::swap_red_blue(image.pixels.data() + std::size_t{y} * row,
                         out.data() + image::kDibV5HeaderSize + std::size_t{image.height - 1 - y} * row, image.width);
  return out;
}

std::string image_digest(const RgbaImage& image) {
  // The pixels are not copied behind the size.
  image::PictureDigest digest(image.width, image.height);
  digest.add(image.pixels);
  return digest.final_hex();
}

// Expects build_dibv5's layout: it takes the size from offsets 4 and 8 and checks neither the
// other header fields nor the length.
std::string dibv5_digest(ByteView dib) {
  const std::uint32_t width = get_u32(dib, 4), height = get_u32(dib, 8);
  const std::size_t row = std::size_t{width} * 4;
  image::PictureDigest digest(width, height);
  // The RGBA rows top-down, a few at a time through a buffer that stays in the cache.
  constexpr std::size_t kBatch = 32 * 1024;
  // Holds at least one row, however wide. At width 1000 a row is 4000 bytes, so 8 rows fit in 32
  // KiB and a height of 20 is hashed as 8, 8 and 4 rows.
  Bytes rows(std::max(row, std::min(kBatch, row * height)));
  const std::size_t per_batch = rows.size() / std::max<std::size_t>(row, 1);
  for (std::uint32_t y = 0; y < height;) {
    std::size_t filled = 0;
    for (std::size_t k = 0; k < per_batch && y < height; ++k, ++y, filled += row)
      image::swap_red_blue(dib.data() + image::kDibV5HeaderSize + std::size_t{height - 1 - y} * row,
                           rows.data() + filled, width);
    // Only the filled part is hashed, as the last batch may be short. Batch limits do not affect
    // the digest, only the byte order does.
    digest.add(ByteView(rows.data(), filled));
  }
  return digest.final_hex();
}

}  // namespace hl
