// PNG through libpng.
// Each decoder reads the image's size from its header first and takes pixel
// memory only once that size has passed the limits; the library decodes into
// memory we own.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include <png.h>

#include "clipboard/formats.hpp"
#include "clipboard/image_decoders.hpp"
#include "lib/threads.hpp"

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

// What turns a decoded picture into the clipboard bitmap: each RGBA row, once
// the decoder has finished it, is hashed for the picture's digest and turned
// to BGRA in place. For a large picture that is done on a thread of its own
// while the decoder goes on with the next rows, so the decoding costs what it
// costs alone; for a small one, and any when no thread can be started, in the
// decoder's loop, while the row is in the cache.
class BitmapRows {
 public:
  // `bottom_up` is where the bitmap's bottom row starts; a bitmap of
  // `beside_from` bytes or more has a thread of its own.
  BitmapRows(std::uint8_t* bottom_up, std::uint32_t width, std::uint32_t height, std::size_t beside_from)
      : rows_(bottom_up), width_(width), height_(height), digest_(width, height) {
    if (row_bytes() * height < beside_from) return;
    if (auto t = start_thread([this] { follow(); })) thread_ = std::move(*t);
  }
  BitmapRows(const BitmapRows&) = delete;
  BitmapRows& operator=(const BitmapRows&) = delete;
  // A decode that failed: the thread stops where it is.
  ~BitmapRows() {
    if (!thread_.joinable()) return;
    final_.store(kAbandoned, std::memory_order_release);
    final_.notify_one();
    thread_.join();
  }

  // Top-down rows [0, rows) are final. Called by the decoder between rows,
  // never while libpng may jump out.
  void rows_final(std::uint32_t rows) {
    if (!thread_.joinable()) return convert_until(rows);
    final_.store(rows, std::memory_order_release);
    // The thread is woken once a batch worth its while is ready, and at the end.
    constexpr std::size_t kWakeBytes = 128 * 1024;
    if ((rows - woken_at_) * row_bytes() >= kWakeBytes || rows == height_) {
      final_.notify_one();
      woken_at_ = rows;
    }
  }

  // After a whole decode (every row made final): the picture's digest, once
  // every row is BGRA.
  std::string finish() {
    if (thread_.joinable()) thread_.join();
    return digest_.final_hex();
  }

 private:
  static constexpr std::uint32_t kAbandoned = UINT32_MAX;

  std::size_t row_bytes() const { return std::size_t{width_} * 4; }

  void convert_until(std::uint32_t end) {
    for (; next_ < end; ++next_) {
      std::uint8_t* row = rows_ + std::size_t{height_ - 1 - next_} * row_bytes();
      digest_.add(ByteView(row, row_bytes()));
      swap_red_blue(row, row, width_);
    }
  }

  void follow() {
    while (next_ < height_) {
      const std::uint32_t ready = final_.load(std::memory_order_acquire);
      if (ready == kAbandoned) return;
      if (ready == next_)
        final_.wait(ready, std::memory_order_acquire);
      else
        convert_until(ready);
    }
  }

  std::uint8_t* const rows_;
  const std::uint32_t width_, height_;
  PictureDigest digest_;   // these two: the thread's while it runs
  std::uint32_t next_ = 0;
  std::atomic<std::uint32_t> final_{0};
  std::uint32_t woken_at_ = 0;
  std::thread thread_;
};

// Every pass over every row; an interlaced image's later passes fill in the
// rows the earlier ones began, so a row is final only in the last pass.
[[gnu::noinline]] void png_read_passes(png_structp png, const PngHeader* header, std::uint8_t* pixels,
                                       BitmapRows* bitmap) {
  const std::size_t row = std::size_t{header->width} * 4;
  for (int pass = 0; pass < header->passes; ++pass)
    for (std::uint32_t y = 0; y < header->height; ++y) {
      png_read_row(png, pixels + (bitmap != nullptr ? header->height - 1 - y : y) * row, nullptr);
      if (bitmap != nullptr && pass == header->passes - 1) bitmap->rows_final(y + 1);
    }
}

bool png_read_pixels(png_structp png, const PngHeader* header, std::uint8_t* pixels, BitmapRows* bitmap) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_passes(png, header, pixels, bitmap);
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

// The pixels after `lead` bytes left for a header: RGBA rows top-down, or
// with `digest` the clipboard bitmap's BGRA rows bottom-up and the picture's
// digest (the rows on a thread of their own from `beside_from` bytes).
std::expected<Bytes, std::string> png_decode(ByteView file, PngHeader& header, std::size_t lead,
                                             std::string* digest, std::size_t beside_from = kPngRowsBesideFrom) {
  PngSource source{file.data(), file.size(), 0, {}};
  PngReader reader(source);
  if (reader.info == nullptr) return fail("The PNG image cannot be decoded (out of memory).");
  auto refused = [&] { return fail("The PNG image cannot be decoded (" + std::string(source.error) + ")."); };
  if (!png_read_header(reader.png, reader.info, &header)) return refused();
  if (auto ok = check_size(header.width, header.height); !ok) return std::unexpected(ok.error());
  if (auto ok = check_png_density(file, header); !ok) return std::unexpected(ok.error());
  Bytes out(lead + std::size_t{header.width} * header.height * 4);
  // After `out`: a failed decode stops the thread before the rows are freed.
  std::optional<BitmapRows> bitmap;
  if (digest != nullptr) bitmap.emplace(out.data() + lead, header.width, header.height, beside_from);
  if (!png_read_pixels(reader.png, &header, out.data() + lead, bitmap ? &*bitmap : nullptr)) return refused();
  if (digest != nullptr) *digest = bitmap->finish();
  return out;
}

}  // namespace

Decoded decode_png(ByteView file) {
  PngHeader header;
  auto pixels = png_decode(file, header, 0, nullptr);
  if (!pixels) return std::unexpected(pixels.error());
  return RgbaImage{header.width, header.height, std::move(*pixels)};
}

}  // namespace hl::image

namespace hl {

std::expected<DigestedDibV5, std::string> decode_png_to_dibv5(ByteView png, std::size_t rows_beside_from) {
  image::PngHeader header;
  std::string digest;
  auto dib = image::png_decode(png, header, image::kDibV5HeaderSize, &digest, rows_beside_from);
  if (!dib) return std::unexpected(dib.error());
  image::write_dibv5_header(dib->data(), header.width, header.height);
  return DigestedDibV5{std::move(*dib), std::move(digest)};
}

}  // namespace hl
