// WebP through libwebp.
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

#include <webp/decode.h>
#include <webp/demux.h>

#include "clipboard/image_decoders.hpp"

namespace hl::image {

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

}  // namespace hl::image
