// PNG (libpng), JPEG (libjpeg-turbo), WebP (libwebp), TIFF (libtiff) and
// OpenEXR (libOpenEXR). Each reads the image's size from its header first and
// takes pixel memory only once that size has passed the limits; the libraries
// decode into memory we own.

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

#include <Imath/half.h>
#include <OpenEXR/IexBaseExc.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <jpeglib.h>
#include <jerror.h>  // after jpeglib.h, which it needs
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>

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
// Below this a thread costs about what the work does.
constexpr std::size_t kRowsBesideFrom = std::size_t{1} << 20;
std::atomic<std::size_t> g_rows_beside_from{kRowsBesideFrom};

class BitmapRows {
 public:
  // `bottom_up` is where the bitmap's bottom row starts.
  BitmapRows(std::uint8_t* bottom_up, std::uint32_t width, std::uint32_t height)
      : rows_(bottom_up), width_(width), height_(height), digest_(width, height) {
    if (row_bytes() * height < g_rows_beside_from.load(std::memory_order_relaxed)) return;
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
// digest.
std::expected<Bytes, std::string> png_decode(ByteView file, PngHeader& header, std::size_t lead,
                                             std::string* digest) {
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
  if (digest != nullptr) bitmap.emplace(out.data() + lead, header.width, header.height);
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

void png_rows_beside_from_for_testing(std::size_t bytes) {
  image::g_rows_beside_from.store(bytes, std::memory_order_relaxed);
}

std::expected<DigestedDibV5, std::string> decode_png_to_dibv5(ByteView png) {
  image::PngHeader header;
  std::string digest;
  auto dib = image::png_decode(png, header, image::kDibV5HeaderSize, &digest);
  if (!dib) return std::unexpected(dib.error());
  image::write_dibv5_header(dib->data(), header.width, header.height);
  return DigestedDibV5{std::move(*dib), std::move(digest)};
}

}  // namespace hl

namespace hl::image {

// ---- JPEG -----------------------------------------------------------------

namespace {

// A progressive file can repeat scans that each walk the whole image while
// costing a few bytes; real encoders write a dozen or so.
constexpr int kMaxJpegScans = 256;

struct JpegErrors {
  jpeg_error_mgr manager;  // first: libjpeg hands back its address
  std::jmp_buf jump;
  bool ended_early;
  char error[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_failed(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  cinfo->err->format_message(cinfo, errors->error);
  std::longjmp(errors->jump, 1);
}

// Warnings go nowhere, but a file that ends before its image does is noted:
// libjpeg would fill the rest with grey.
void jpeg_message(j_common_ptr cinfo, int level) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) errors->ended_early = true;
}

void jpeg_progress(j_common_ptr cinfo) {
  if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxJpegScans) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    std::snprintf(errors->error, sizeof errors->error, "more than %d scans", kMaxJpegScans);
    std::longjmp(errors->jump, 1);
  }
}

struct JpegReader {
  jpeg_decompress_struct cinfo{};
  JpegErrors errors{};
  jpeg_progress_mgr progress{};
  bool created = false;
  JpegReader() = default;
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;
  ~JpegReader() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// Reads the markers up to the first scan and chooses the output colours;
// false when libjpeg refused the file.
bool jpeg_read_header_of(JpegReader* r, const std::uint8_t* data, std::size_t size) {
  r->cinfo.err = jpeg_std_error(&r->errors.manager);
  r->errors.manager.error_exit = jpeg_failed;
  r->errors.manager.emit_message = jpeg_message;
  if (setjmp(r->errors.jump)) return false;
  jpeg_create_decompress(&r->cinfo);
  r->created = true;
  r->progress.progress_monitor = jpeg_progress;
  r->cinfo.progress = &r->progress;
  jpeg_mem_src(&r->cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&r->cinfo, TRUE);
  // libjpeg converts everything but CMYK to RGBA itself.
  const bool cmyk = r->cinfo.jpeg_color_space == JCS_CMYK || r->cinfo.jpeg_color_space == JCS_YCCK;
  r->cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  return true;
}

[[gnu::noinline]] void jpeg_read_rows(j_decompress_ptr cinfo, std::uint8_t* pixels) {
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = pixels + std::size_t{cinfo->output_scanline} * cinfo->output_width * 4;
    if (jpeg_read_scanlines(cinfo, &row, 1) != 1) break;
  }
}

bool jpeg_read_pixels(JpegReader* r, std::uint8_t* pixels) {
  if (setjmp(r->errors.jump)) return false;
  jpeg_start_decompress(&r->cinfo);
  if (r->cinfo.output_components != 4 || r->cinfo.output_width != r->cinfo.image_width ||
      r->cinfo.output_height != r->cinfo.image_height) {
    std::snprintf(r->errors.error, sizeof r->errors.error, "its colours do not convert to RGBA");
    return false;
  }
  jpeg_read_rows(&r->cinfo, pixels);
  return true;
}

// CMYK as Adobe writes it (inverted, as every JPEG encoder of CMYK does), or
// plain, in place to RGBA.
void cmyk_to_rgba(Bytes& pixels, bool inverted) {
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    unsigned k = pixels[i + 3];
    if (!inverted) k = 255 - k;
    for (std::size_t c = 0; c < 3; ++c) {
      const unsigned v = inverted ? pixels[i + c] : 255u - pixels[i + c];
      pixels[i + c] = static_cast<std::uint8_t>((v * k + 127) / 255);
    }
    pixels[i + 3] = 255;
  }
}

}  // namespace

Decoded decode_jpeg(ByteView file) {
  auto r = std::make_unique<JpegReader>();
  auto refused = [&] { return fail("The JPEG image cannot be decoded (" + std::string(r->errors.error) + ")."); };
  if (!jpeg_read_header_of(r.get(), file.data(), file.size())) return refused();
  const std::uint32_t w = r->cinfo.image_width, h = r->cinfo.image_height;
  if (auto ok = check_size(w, h); !ok) return std::unexpected(ok.error());
  // At least one bit per 8x8 block of the first component.
  if (auto ok = check_density("JPEG", std::uint64_t{w} * h, file.size(), 512); !ok) return std::unexpected(ok.error());
  // A progressive image keeps every coefficient, two bytes per sample; nothing
  // else it keeps comes near.
  r->cinfo.mem->max_memory_to_use =
      static_cast<long>(std::uint64_t{w} * h * 2 * static_cast<std::uint64_t>(r->cinfo.num_components) + (32u << 20));
  RgbaImage img = blank(w, h);
  if (!jpeg_read_pixels(r.get(), img.pixels.data())) return refused();
  if (r->errors.ended_early) return fail("The JPEG image is truncated.");
  if (r->cinfo.out_color_space == JCS_CMYK) cmyk_to_rgba(img.pixels, r->cinfo.saw_Adobe_marker);
  return img;
}

// ---- WebP ----------------------------------------------------------------

Decoded decode_webp(ByteView file) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(file.data(), file.size(), &features) != VP8_STATUS_OK)
    return fail("The WebP image cannot be decoded (its header is not valid).");
  // For an animation these are the canvas, which is all the decoder allocates.
  if (auto ok = check_size(features.width > 0 ? features.width : 0, features.height > 0 ? features.height : 0); !ok)
    return std::unexpected(ok.error());
  RgbaImage img = blank(static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height));
  if (!features.has_animation) {
    if (WebPDecodeRGBAInto(file.data(), file.size(), img.pixels.data(), img.pixels.size(), img.width * 4) == nullptr)
      return fail("The WebP image cannot be decoded.");
    return img;
  }
  // An animation: its first frame, as GIFs are read.
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return fail("The WebP animation cannot be decoded.");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData data{file.data(), file.size()};
  std::unique_ptr<WebPAnimDecoder, decltype(&WebPAnimDecoderDelete)> decoder(WebPAnimDecoderNew(&data, &options),
                                                                          &WebPAnimDecoderDelete);
  WebPAnimInfo info;
  if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info) || info.canvas_width != img.width ||
      info.canvas_height != img.height)
    return fail("The WebP animation cannot be decoded.");
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp) || frame == nullptr)
    return fail("The WebP animation cannot be decoded (its first frame is not valid).");
  std::memcpy(img.pixels.data(), frame, img.pixels.size());
  return img;
}

// ---- TIFF ----------------------------------------------------------------

namespace {

struct TiffSource {
  ByteView data;
  std::uint64_t at = 0;
  std::string error;
};

tsize_t tiff_read(thandle_t h, tdata_t buf, tsize_t size) {
  auto* s = static_cast<TiffSource*>(h);
  if (size < 0 || s->at >= s->data.size()) return 0;
  const std::size_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), s->data.size() - s->at);
  std::memcpy(buf, s->data.data() + s->at, n);
  s->at += n;
  return static_cast<tsize_t>(n);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<TiffSource*>(h);
  std::uint64_t base = whence == SEEK_CUR ? s->at : whence == SEEK_END ? s->data.size() : 0;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return static_cast<toff_t>(-1);
  if (off > UINT64_MAX - base) return static_cast<toff_t>(-1);
  s->at = base + off;
  return s->at;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffSource*>(h)->data.size(); }
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

int tiff_error(TIFF*, void* user, const char* /*module*/, const char* fmt, va_list ap) {
  auto* s = static_cast<TiffSource*>(user);
  if (s->error.empty()) {
    char text[256];
    std::vsnprintf(text, sizeof text, fmt, ap);
    s->error = text;
  }
  return 1;  // handled: nothing goes to the terminal
}
int tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// No single buffer of the library may be larger than the largest image we take.
constexpr tmsize_t kTiffMaxAllocation = static_cast<tmsize_t>(kMaxImagePixels * 4);

}  // namespace

Decoded decode_tiff(ByteView file) {
  TiffSource source{file};
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return fail("The TIFF image cannot be decoded.");
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, kTiffMaxAllocation);
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_error, &source);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_warning, &source);
  std::unique_ptr<TIFF, decltype(&TIFFClose)> tif(
      TIFFClientOpenExt("image", "rm", &source, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size, tiff_map,
                        tiff_unmap, options),
      &TIFFClose);
  TIFFOpenOptionsFree(options);
  auto failed = [&](std::string what) {
    return fail("The TIFF image " + what + (source.error.empty() ? "" : " (" + source.error + ")") + ".");
  };
  if (!tif) return failed("cannot be opened");
  std::uint32_t w = 0, h = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h))
    return failed("has no size");
  if (auto ok = check_size(w, h); !ok) return std::unexpected(ok.error());
  char why[1024] = {};
  if (!TIFFRGBAImageOK(tif.get(), why)) return fail("The TIFF image cannot be decoded (" + std::string(why) + ").");
  RgbaImage img = blank(w, h);
  // The packed ABGR words the library writes are R, G, B, A in memory on a
  // little-endian machine: our RGBA layout.
  static_assert(std::endian::native == std::endian::little);
  if (!TIFFReadRGBAImageOriented(tif.get(), w, h, reinterpret_cast<std::uint32_t*>(img.pixels.data()),
                                 ORIENTATION_TOPLEFT, 1))
    return failed("cannot be decoded");
  // The library hands alpha premultiplied; the clipboard's RGBA is straight.
  std::uint16_t extra = 0;
  std::uint16_t* kinds = nullptr;
  if (TIFFGetField(tif.get(), TIFFTAG_EXTRASAMPLES, &extra, &kinds) && extra > 0)
    for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
      const unsigned a = img.pixels[i + 3];
      if (a == 0 || a == 255) continue;
      for (std::size_t c = 0; c < 3; ++c)
        img.pixels[i + c] = static_cast<std::uint8_t>(std::min(255u, (img.pixels[i + c] * 255u + a / 2) / a));
    }
  return img;
}

// ---- OpenEXR --------------------------------------------------------------

namespace {

class MemoryStream : public Imf::IStream {
 public:
  explicit MemoryStream(ByteView data) : Imf::IStream("image"), data_(data) {}
  bool read(char c[], int n) override {
    if (n < 0 || at_ > data_.size() || static_cast<std::uint64_t>(n) > data_.size() - at_)
      throw Iex::InputExc("the file ends early");
    std::memcpy(c, data_.data() + at_, static_cast<std::size_t>(n));
    at_ += static_cast<std::uint64_t>(n);
    return at_ < data_.size();
  }
  std::uint64_t tellg() override { return at_; }
  void seekg(std::uint64_t pos) override { at_ = pos; }

 private:
  ByteView data_;
  std::uint64_t at_ = 0;
};

std::int32_t le32(ByteView b, std::size_t at) {
  return static_cast<std::int32_t>(std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 |
                                   std::uint32_t{b[at + 2]} << 16 | std::uint32_t{b[at + 3]} << 24);
}

// What the library will allocate is set by the header: the data window, the
// channels (every channel's rows are buffered, not only the four we read) and
// the chunk layout. Read it ourselves and refuse what cannot be honest before
// the library sees the file.
std::expected<void, std::string> check_exr_header(ByteView file) {
  auto bad = [](std::string why) { return fail("The OpenEXR image " + why + "."); };
  if (file.size() < 8) return bad("is truncated");
  const std::uint32_t flags = static_cast<std::uint32_t>(le32(file, 4));
  if (flags & 0x800) return bad("holds deep data, which is not supported");
  std::size_t at = 8;
  auto cstring = [&](std::size_t& p) -> std::optional<std::string_view> {
    const auto* start = file.data() + p;
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(start, 0, file.size() - p));
    if (end == nullptr) return std::nullopt;
    std::string_view s(reinterpret_cast<const char*>(start), static_cast<std::size_t>(end - start));
    p += s.size() + 1;
    return s;
  };
  std::optional<std::array<std::int32_t, 4>> window;
  std::uint64_t bytes_per_pixel = 0, channels = 0, tile_w = 0, tile_h = 0;
  int compression = 0;
  while (true) {
    if (at >= file.size()) return bad("is truncated");
    const auto name = cstring(at);
    if (!name) return bad("is truncated");
    if (name->empty()) break;
    const auto type = cstring(at);
    if (!type || file.size() - at < 4) return bad("is truncated");
    const std::int32_t size = le32(file, at);
    at += 4;
    if (size < 0 || static_cast<std::uint64_t>(size) > file.size() - at) return bad("is truncated");
    const ByteView value = file.subspan(at, static_cast<std::size_t>(size));
    at += static_cast<std::size_t>(size);
    if (*name == "dataWindow" && *type == "box2i" && value.size() == 16) {
      window = std::array<std::int32_t, 4>{le32(value, 0), le32(value, 4), le32(value, 8), le32(value, 12)};
    } else if (*name == "compression" && value.size() == 1) {
      compression = value[0];
    } else if (*name == "tiles" && *type == "tiledesc" && value.size() == 9) {
      tile_w = static_cast<std::uint32_t>(le32(value, 0));
      tile_h = static_cast<std::uint32_t>(le32(value, 4));
    } else if (*name == "channels" && *type == "chlist") {
      std::size_t p = 0;
      while (p < value.size() && value[p] != 0) {
        const auto* nul = static_cast<const std::uint8_t*>(std::memchr(value.data() + p, 0, value.size() - p));
        if (nul == nullptr) return bad("has a bad channel list");
        p = static_cast<std::size_t>(nul - value.data()) + 1;
        if (value.size() - p < 16) return bad("has a bad channel list");
        bytes_per_pixel += le32(value, p) == 1 ? 2 : 4;  // HALF, else UINT or FLOAT
        ++channels;
        p += 16;
      }
    }
  }
  if (!window) return bad("has no data window");
  const std::int64_t w = std::int64_t{(*window)[2]} - (*window)[0] + 1;
  const std::int64_t h = std::int64_t{(*window)[3]} - (*window)[1] + 1;
  if (auto ok = check_size(w > 0 ? w : 0, h > 0 ? h : 0); !ok) return ok;
  if (channels == 0 || channels > 64) return bad("has " + std::to_string(channels) + " channels");
  // Rows per chunk: none, RLE, ZIPS 1; ZIP, PXR24 16; PIZ, B44, B44A, DWAA 32; DWAB 256.
  const std::uint64_t rows = compression <= 2 ? 1 : compression == 3 || compression == 5 ? 16 : compression == 9 ? 256 : 32;
  const std::uint64_t chunk_bytes = tile_w && tile_h ? tile_w * tile_h * bytes_per_pixel
                                                     : rows * static_cast<std::uint64_t>(w) * bytes_per_pixel;
  if (chunk_bytes > kMaxImagePixels * 4) return bad("has chunks too large to decode");
  // Each chunk has an offset-table entry and a header of at least 8 bytes each;
  // uncompressed chunks hold their pixels whole.
  const std::uint64_t chunks = tile_w && tile_h ? ((w + tile_w - 1) / tile_w) * ((h + tile_h - 1) / tile_h)
                                                : (h + rows - 1) / rows;
  if (chunks * 16 > file.size() - at) return bad("holds too little data for its size");
  if (compression == 0 && static_cast<std::uint64_t>(w) * h * bytes_per_pixel > file.size() - at)
    return bad("is truncated");
  return {};
}

std::uint8_t to_8bit(Imath::half v, bool gamma) {
  float f = v;
  if (!(f > 0.0f)) return 0;  // negative and NaN
  if (f >= 1.0f) return 255;
  if (gamma) f = std::pow(f, 1.0f / 2.2f);  // as Radiance HDR images are shown
  return static_cast<std::uint8_t>(f * 255.0f + 0.5f);
}

}  // namespace

Decoded decode_exr(ByteView file) {
  if (auto ok = check_exr_header(file); !ok) return std::unexpected(ok.error());
  static const auto tables = [] {
    std::array<std::array<std::uint8_t, 65536>, 2> t{};
    for (std::uint32_t bits = 0; bits < 65536; ++bits) {
      Imath::half h;
      h.setBits(static_cast<std::uint16_t>(bits));
      t[0][bits] = to_8bit(h, true);
      t[1][bits] = to_8bit(h, false);
    }
    return t;
  }();
  try {
    MemoryStream stream(file);
    Imf::RgbaInputFile in(stream, 0);
    const Imath::Box2i window = in.dataWindow();
    const std::int64_t w = std::int64_t{window.max.x} - window.min.x + 1;
    const std::int64_t h = std::int64_t{window.max.y} - window.min.y + 1;
    if (auto ok = check_size(w > 0 ? w : 0, h > 0 ? h : 0); !ok) return std::unexpected(ok.error());
    RgbaImage img = blank(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    // A band of rows at a time, so the half-float copy stays small.
    constexpr std::int64_t kBand = 64;
    std::vector<Imf::Rgba> band(static_cast<std::size_t>(w * std::min(h, kBand)));
    for (std::int64_t y0 = 0; y0 < h; y0 += kBand) {
      const std::int64_t rows = std::min(kBand, h - y0);
      // The library addresses the buffer by absolute coordinates.
      const std::ptrdiff_t origin = -(static_cast<std::ptrdiff_t>(window.min.x) +
                                      static_cast<std::ptrdiff_t>(window.min.y + y0) * static_cast<std::ptrdiff_t>(w));
      in.setFrameBuffer(reinterpret_cast<Imf::Rgba*>(reinterpret_cast<std::uintptr_t>(band.data()) +
                                                     origin * static_cast<std::ptrdiff_t>(sizeof(Imf::Rgba))),
                        1, static_cast<std::size_t>(w));
      in.readPixels(static_cast<int>(window.min.y + y0), static_cast<int>(window.min.y + y0 + rows - 1));
      std::uint8_t* out = img.pixels.data() + static_cast<std::size_t>(y0 * w * 4);
      for (std::size_t i = 0; i < static_cast<std::size_t>(rows * w); ++i) {
        out[4 * i + 0] = tables[0][band[i].r.bits()];
        out[4 * i + 1] = tables[0][band[i].g.bits()];
        out[4 * i + 2] = tables[0][band[i].b.bits()];
        out[4 * i + 3] = tables[1][band[i].a.bits()];
      }
    }
    return img;
  } catch (const std::exception& e) {
    return fail("The OpenEXR image cannot be decoded (" + std::string(e.what()) + ").");
  }
}

}  // namespace hl::image
