// JPEG through libjpeg-turbo.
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

#include <jpeglib.h>
#include <jerror.h>  // after jpeglib.h, which it needs

#include "clipboard/image_decoders.hpp"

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

}  // namespace hl::image
