// PNG through libpng.
// Each decoder reads the image's size from its header first and takes pixel
// memory only once that size has passed the limits; the library decodes into
// memory we own.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include <png.h>

#include "clipboard/formats.hpp"
#include "clipboard/image_decoders.hpp"

namespace hl::image {

// ---- PNG ------------------------------------------------------------------
//
// libpng and libjpeg report a fatal error by a longjmp back to the setjmp of
// the call in progress. So the functions that set the jump point hold only
// trivially destructible state, and everything owned lives in their callers.

namespace {

// What one decode shares with libpng's callbacks.
struct PngSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at;
  char error[200];
};

[[noreturn]] void png_failed(png_structp png, png_const_charp message) {
  auto* source = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(source->error, sizeof source->error, "%s", message);
  png_longjmp(png, 1);
}
void png_warned(png_structp, png_const_charp) {}

void png_read_bytes(png_structp png, png_bytep out, std::size_t n) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (n > source->size - source->at) png_error(png, "the file ends early");
  std::memcpy(out, source->data + source->at, n);
  source->at += n;
}

struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;
  explicit PngReader(PngSource& source) {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, png_failed, png_warned);
    if (png != nullptr) info = png_create_info_struct(png);
  }
  ~PngReader() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

struct PngHeader {
  std::uint32_t width = 0, height = 0;
  int depth = 0, channels = 0;  // as stored in the file
  int passes = 1;
};

// Reads the chunks before the image data and sets up the conversion to 8-bit
// RGBA; false when libpng refused the file.
bool png_read_header(png_structp png, png_infop info, PngHeader* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, png_get_error_ptr(png), png_read_bytes);
  // Bounds on what a header and its ancillary chunks can make libpng keep.
  png_set_user_limits(png, kMaxImagePixels, kMaxImagePixels);
  png_set_chunk_cache_max(png, 256);
  png_set_chunk_malloc_max(png, 8u << 20);
  png_read_info(png, info);
  out->width = png_get_image_width(png, info);
  out->height = png_get_image_height(png, info);
  out->depth = png_get_bit_depth(png, info);
  out->channels = png_get_channels(png, info);
  const int colour = png_get_color_type(png, info);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && out->depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (out->depth == 16) png_set_strip_16(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  out->passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t{out->width} * 4) png_error(png, "its rows do not convert to RGBA");
  return true;
}

// How much of the bitmap is told final at a time, at most once a row: few
// enough calls to cost nothing beside the rows, parts large enough to write.
constexpr std::size_t kFinalPart = 256 * 1024;

// Every pass over every row; an interlaced image's later passes fill in the
// rows the earlier ones began, so a row is final only in the last pass. The
// clipboard bitmap's rows go bottom-up, each turned to BGRA once final, while
// it is in the cache; `final_from` (when set) is told, every kFinalPart or
// so, where the final rows begin, `lead` bytes into the bitmap.
[[gnu::noinline]] void png_read_passes(png_structp png, const PngHeader* header, std::uint8_t* pixels, bool bitmap,
                                       std::size_t lead, const DibFinalFrom* final_from) {
  const std::size_t row = std::size_t{header->width} * 4;
  const std::uint32_t rows_per_part = static_cast<std::uint32_t>(std::max<std::size_t>(1, kFinalPart / row));
  for (int pass = 0; pass < header->passes; ++pass)
    for (std::uint32_t y = 0; y < header->height; ++y) {
      std::uint8_t* at = pixels + (bitmap ? header->height - 1 - y : y) * row;
      png_read_row(png, at, nullptr);
      if (!bitmap || pass != header->passes - 1) continue;
      swap_red_blue(at, at, header->width);
      if (final_from != nullptr && *final_from && ((y + 1) % rows_per_part == 0 || y + 1 == header->height))
        (*final_from)(lead + (header->height - 1 - y) * row);
    }
}

bool png_read_pixels(png_structp png, const PngHeader* header, std::uint8_t* pixels, bool bitmap, std::size_t lead,
                     const DibFinalFrom* final_from) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_passes(png, header, pixels, bitmap, lead, final_from);
  return true;
}

// The image data, inflated at deflate's best ratio (1032:1), must reach the
// size of the filtered rows, and every chunk must lie inside the file.
std::expected<void, std::string> check_png_density(ByteView file, const PngHeader& header) {
  std::size_t at = 8;
  std::uint64_t idat = 0;
  while (file.size() - at >= 12) {
    const std::uint64_t length = be32(file, at);
    if (length > file.size() - at - 12) return fail("The PNG image has a chunk that runs past the end of the file.");
    const ByteView type = file.subspan(at + 4, 4);
    if (std::memcmp(type.data(), "IDAT", 4) == 0) idat += length;
    if (std::memcmp(type.data(), "IEND", 4) == 0) break;
    at += 12 + length;
  }
  const std::uint64_t row = 1 + (std::uint64_t{header.width} * header.channels * header.depth + 7) / 8;
  if (row * header.height > idat * 1032 + 1032) return fail("The PNG image holds too little data for its size.");
  return {};
}

}  // namespace

namespace {

// The pixels into `out` after `lead` bytes left for a header: RGBA rows
// top-down, or the clipboard bitmap's BGRA rows bottom-up (its header then
// written, and told final last).
std::expected<void, std::string> png_decode(ByteView file, PngHeader& header, std::size_t lead, bool bitmap,
                                            Bytes& out, const DibFinalFrom* final_from) {
  PngSource source{file.data(), file.size(), 0, {}};
  PngReader reader(source);
  if (reader.info == nullptr) return fail("The PNG image cannot be decoded (out of memory).");
  auto refused = [&] { return fail("The PNG image cannot be decoded (" + std::string(source.error) + ")."); };
  if (!png_read_header(reader.png, reader.info, &header)) return refused();
  if (auto ok = check_size(header.width, header.height); !ok) return std::unexpected(ok.error());
  if (auto ok = check_png_density(file, header); !ok) return std::unexpected(ok.error());
  out.assign(lead + std::size_t{header.width} * header.height * 4, 0);
  if (!png_read_pixels(reader.png, &header, out.data() + lead, bitmap, lead, final_from)) return refused();
  if (bitmap) {
    write_dibv5_header(out.data(), header.width, header.height);
    if (final_from != nullptr && *final_from) (*final_from)(0);
  }
  return {};
}

}  // namespace

Decoded decode_png(ByteView file) {
  PngHeader header;
  Bytes pixels;
  if (auto ok = png_decode(file, header, 0, false, pixels, nullptr); !ok) return std::unexpected(ok.error());
  return RgbaImage{header.width, header.height, std::move(pixels)};
}

}  // namespace hl::image

namespace hl {

std::expected<Bytes, std::string> decode_png_to_dibv5(ByteView png) {
  Bytes dib;
  if (auto ok = decode_png_to_dibv5(png, dib, {}); !ok) return std::unexpected(ok.error());
  return dib;
}

std::expected<void, std::string> decode_png_to_dibv5(ByteView png, Bytes& dib, const DibFinalFrom& final_from) {
  image::PngHeader header;
  return image::png_decode(png, header, image::kDibV5HeaderSize, true, dib, &final_from);
}

}  // namespace hl
