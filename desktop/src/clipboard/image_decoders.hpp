#pragma once

// The decoders behind decode_image, one per family of formats, and the limits
// they all apply before taking pixel memory. Internal to the clipboard module.
//
// Every decoder checks two things before it allocates: the output
// (width x height x 4 bytes of RGBA) against kMaxImagePixels, and that the input
// could honestly encode that many pixels. A header can claim any size; the
// pixel data cannot be smaller than the format's densest encoding allows, so a
// few bytes claiming millions of pixels are refused without decoding.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "clipboard/formats.hpp"
#include "core/sha256_stream.hpp"

namespace hl::image {

using Decoded = std::expected<RgbaImage, std::string>;

std::unexpected<std::string> fail(std::string why);

// The output limit: refuses no pixels, too many, or a size past 32 bits.
std::expected<void, std::string> check_size(std::uint64_t width, std::uint64_t height);

// The input limit: `pixels` cannot come from `input_bytes` when even the
// format's densest encoding needs more than that (at most `pixels_per_byte`
// pixels per byte, with `slack` bytes of grace for tiny images).
std::expected<void, std::string> check_density(std::string_view format, std::uint64_t pixels,
                                               std::uint64_t input_bytes, std::uint64_t pixels_per_byte,
                                               std::uint64_t slack = 64);

std::uint32_t be32(ByteView bytes, std::size_t at);

// The BITMAPV5HEADER of build_dibv5, written at `out`.
inline constexpr std::size_t kDibV5HeaderSize = 124;
void write_dibv5_header(std::uint8_t* out, std::uint32_t width, std::uint32_t height);

// RGBA to BGRA or back, each pixel as one little-endian word: red and blue
// change places. From one buffer to another, or in place.
void swap_red_blue(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels);

// image_digest taken in pieces: the size, then the RGBA rows top-down.
class PictureDigest {
 public:
  PictureDigest(std::uint32_t width, std::uint32_t height);
  void add(ByteView rgba_rows);
  std::string final_hex();

 private:
  Sha256Stream sha_;
};

// A fresh image of that size, every pixel transparent black.
RgbaImage blank(std::uint32_t width, std::uint32_t height);

// PNM: P1-P6, plain (ASCII) and raw, 1 to 16 bits per sample.
Decoded decode_pnm(ByteView file);
// farbfeld: 16-bit RGBA.
Decoded decode_farbfeld(ByteView file);
// A BMP file ("BM"): every depth from 1 to 32 bits, RLE4 and RLE8, bit fields.
Decoded decode_bmp(ByteView file);
// ICO and CUR: the largest entry, PNG or bitmap with its transparency mask.
Decoded decode_ico(ByteView file);
// Through stb_image: GIF, TGA, PSD, HDR, PIC.
Decoded decode_stb(ByteView file);
// libpng and libjpeg-turbo.
Decoded decode_png(ByteView file);
Decoded decode_jpeg(ByteView file);
Decoded decode_webp(ByteView file);
Decoded decode_tiff(ByteView file);
Decoded decode_exr(ByteView file);

// A device-independent bitmap that starts with its info header. `pixels_at`
// is where the pixel rows start, counted from the start of `dib`, or 0 when
// they follow the header, masks and palette directly (the clipboard's layout).
// `icon` reads an ICO entry: the height covers the colour rows and the
// transparency mask after them.
struct DibOptions {
  std::size_t pixels_at = 0;
  bool icon = false;
};
Decoded decode_dib(ByteView dib, DibOptions options);

}  // namespace hl::image
