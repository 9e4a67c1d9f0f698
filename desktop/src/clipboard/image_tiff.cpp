// TIFF through libtiff.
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

#include <tiffio.h>

#include "clipboard/image_decoders.hpp"

namespace hl::image {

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

}  // namespace hl::image
