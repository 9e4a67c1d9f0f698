// Image decoding and PNG encoding through stb_image / stb_image_write; the
// implementations of both libraries are compiled here and nowhere else.

#include <climits>
#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "clipboard/formats.hpp"

#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
#define STBI_MAX_DIMENSIONS (1 << 16)
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
// zlib's deflate instead of stb's own: several times faster on photos and
// screenshots, and the clipboard writes a PNG on every image push and capture.
static unsigned char* hl_zlib_compress(unsigned char* data, int len, int* out_len, int /*quality*/) {
  uLongf size = compressBound(static_cast<uLong>(len));
  auto* out = static_cast<unsigned char*>(std::malloc(size));
  if (out == nullptr) return nullptr;
  if (compress2(out, &size, data, static_cast<uLong>(len), 1) != Z_OK) {
    std::free(out);
    return nullptr;
  }
  *out_len = static_cast<int>(size);
  return out;
}
#define STBIW_ZLIB_COMPRESS hl_zlib_compress
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace hl {

namespace {

std::uint32_t be32(ByteView b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

std::unexpected<std::string> too_large(std::uint64_t w, std::uint64_t h) {
  return std::unexpected("The image is " + std::to_string(w) + "x" + std::to_string(h) +
                         " pixels, more than the " + std::to_string(kMaxImagePixels) + " pixels allowed.");
}

// farbfeld: "farbfeld", width and height (u32 big-endian), then 16-bit
// big-endian RGBA per pixel. stb does not know it.
std::expected<RgbaImage, std::string> decode_farbfeld(ByteView file) {
  if (file.size() < 16) return std::unexpected(std::string("The farbfeld image is truncated."));
  const std::uint64_t w = be32(file, 8), h = be32(file, 12);
  if (w == 0 || h == 0) return std::unexpected(std::string("The farbfeld image has no pixels."));
  if (w * h > kMaxImagePixels) return too_large(w, h);
  if ((file.size() - 16) / 8 < w * h) return std::unexpected(std::string("The farbfeld image is truncated."));
  RgbaImage img{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), Bytes(w * h * 4)};
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = file[16 + 2 * i];  // high byte
  return img;
}

void append_to_bytes(void* context, void* data, int size) {
  auto* out = static_cast<Bytes*>(context);
  auto* p = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), p, p + size);
}

}  // namespace

std::expected<RgbaImage, std::string> decode_image(ByteView file) {
  if (file.size() >= 8 && std::memcmp(file.data(), "farbfeld", 8) == 0) return decode_farbfeld(file);
  if (file.size() > static_cast<std::size_t>(INT_MAX))
    return std::unexpected(std::string("The image file is too large to decode."));
  const auto* data = reinterpret_cast<const stbi_uc*>(file.data());
  const int len = static_cast<int>(file.size());
  int w = 0, h = 0, channels = 0;
  // The header alone first: a forged size must not make us allocate its pixels.
  if (stbi_info_from_memory(data, len, &w, &h, &channels) == 0)
    return std::unexpected("The image format is not recognised (" + std::string(stbi_failure_reason()) + ").");
  if (w <= 0 || h <= 0) return std::unexpected(std::string("The image has no pixels."));
  if (std::uint64_t(w) * std::uint64_t(h) > kMaxImagePixels) return too_large(w, h);
  stbi_uc* pixels = stbi_load_from_memory(data, len, &w, &h, &channels, 4);
  if (pixels == nullptr)
    return std::unexpected("The image cannot be decoded (" + std::string(stbi_failure_reason()) + ").");
  RgbaImage img{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), {}};
  img.pixels.assign(pixels, pixels + std::size_t(w) * std::size_t(h) * 4);
  stbi_image_free(pixels);
  return img;
}

std::expected<Bytes, std::string> encode_png(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 ||
      std::uint64_t{image.width} * image.height > kMaxImagePixels ||
      image.pixels.size() < std::size_t{image.width} * image.height * 4)
    return std::unexpected(std::string("The image cannot be encoded as PNG: its size does not match its pixels."));
  Bytes out;
  if (stbi_write_png_to_func(append_to_bytes, &out, static_cast<int>(image.width), static_cast<int>(image.height), 4,
                             image.pixels.data(), static_cast<int>(image.width * 4)) == 0)
    return std::unexpected(std::string("The image cannot be encoded as PNG."));
  return out;
}

}  // namespace hl
