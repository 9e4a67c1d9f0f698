#pragma once

// The byte layouts of the clipboard formats we exchange with other programs:
// the CF_HTML block of "HTML Format", the CF_DIBV5 bitmap, and the RGBA image
// that both sides are converted through. Pure functions, no clipboard access.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/encoding.hpp"
#include "platform/clipboard.hpp"

namespace hl {

// 8-bit RGBA pixels, rows top-down, no padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes pixels;  // width * height * 4
};

// The largest image we allocate pixels for: 2^26 pixels (256 MiB of RGBA),
// above a phone's largest photo (48 MP) and far above its largest screenshot
// (under 6 MP); far below what a forged header can ask for.
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 26;

// The CF_HTML block for a fragment (platform/clipboard.hpp).
using platform::build_cf_html;

// The fragment of a CF_HTML block read from the clipboard: the text between the
// markers, trimmed; else, from the first "<html" (or "<!doctype") on, trimmed;
// none when neither gives anything. Invalid UTF-8 is replaced by U+FFFD first.
std::optional<std::string> extract_html_fragment(ByteView block);

// BITMAPV5HEADER (124 bytes: 32 bpp, BI_BITFIELDS, BGRA masks, sRGB,
// LCS_GM_IMAGES) followed by the pixels in BGRA order, rows bottom-up.
Bytes build_dibv5(const RgbaImage& image);
// A PNG file decoded straight into that layout, under decode_image's limits.
std::expected<Bytes, std::string> decode_png_to_dibv5(ByteView png);
// The same into `dib`, the caller's (so that it outlives the decoding, even
// one that fails), `final_from` told as the rows come where the part of the
// bitmap that is final up to its end begins: ever nearer the start, every
// quarter MiB or so, and 0 last, once the header too is written.
using DibFinalFrom = std::function<void(std::size_t from)>;
std::expected<void, std::string> decode_png_to_dibv5(ByteView png, Bytes& dib, const DibFinalFrom& final_from);

// A device-independent bitmap from the clipboard (core, info, V4 or V5 header;
// 1 to 32 bits per pixel, palettes, bit fields, RLE8 and RLE4; either row
// order) as RGBA. Refuses anything it does not understand, truncated data, and
// images over kMaxImagePixels.
std::expected<RgbaImage, std::string> parse_dib(ByteView dib);

// An image file recognised by its content (PNG, JPEG, GIF, WebP, BMP, ICO, TIFF,
// TGA, PNM, HDR, OpenEXR, farbfeld, PSD, PIC) as RGBA. The size is read from
// the header and checked against kMaxImagePixels, and against what the file can
// hold at its format's densest, before any pixel memory is taken.
std::expected<RgbaImage, std::string> decode_image(ByteView file);

// The content digest of an image on the clipboard: lower-case hex SHA-256 over
// the width and height (u32 little-endian) and the RGBA pixels. It names the
// picture, not one encoding of it, so the phone's own image is recognised
// whatever PNG or bitmap bytes carry it.
std::string image_digest(const RgbaImage& image);
// The same digest of the picture in a bitmap that build_dibv5 made.
std::string dibv5_digest(ByteView dib);

// Whether the bytes start with the PNG signature.
bool is_png_file(ByteView file);
// What can be known of a PNG file without decoding it: the signature, an image
// header whose size passes decode_image's limits, and the end chunk last.
std::expected<void, std::string> check_png_file(ByteView file);

// A PNG file of the pixels.
std::expected<Bytes, std::string> encode_png(const RgbaImage& image);

// utf16le_with_nul and utf8_from_utf16le, the text format's encoding, are in
// core/encoding.hpp; the CF_HTML block's layout is the host layer's
// (platform/clipboard.hpp), which speaks it to the desktop's clipboard too.

}  // namespace hl
