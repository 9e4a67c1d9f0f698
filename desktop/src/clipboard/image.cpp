// Image decoding by content, the limits every decoder applies, the decoders
// that go through stb_image (GIF, TGA, PSD, HDR, PIC), and PNG
// encoding through stb_image_write. The implementations of both stb libraries
// are compiled here and nowhere else.

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "clipboard/image_decoders.hpp"

namespace hl::image {
namespace {

// stb_image allocates through these, so that one decode cannot take more than
// its image can need: a forged chunk length or a compressed stream that
// inflates past its image's size fails as "out of memory" instead of growing a
// buffer by gigabytes.
struct AllocationBudget {
  std::size_t limit = SIZE_MAX;
  std::size_t live = 0;
};
thread_local AllocationBudget stb_budget;

constexpr std::size_t kBlockHeader = 16;  // keeps malloc's alignment

void* budget_malloc(std::size_t size) {
  if (size > stb_budget.limit - stb_budget.live || size > SIZE_MAX - kBlockHeader) return nullptr;
  auto* block = static_cast<std::uint8_t*>(std::malloc(size + kBlockHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  stb_budget.live += size;
  return block + kBlockHeader;
}

void budget_free(void* p) {
  if (p == nullptr) return;
  auto* block = static_cast<std::uint8_t*>(p) - kBlockHeader;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  stb_budget.live -= size;
  std::free(block);
}

void* budget_realloc(void* p, std::size_t size) {
  if (p == nullptr) return budget_malloc(size);
  auto* block = static_cast<std::uint8_t*>(p) - kBlockHeader;
  std::size_t old = 0;
  std::memcpy(&old, block, sizeof old);
  if (size > old && (size - old > stb_budget.limit - stb_budget.live || size > SIZE_MAX - kBlockHeader))
    return nullptr;
  auto* grown = static_cast<std::uint8_t*>(std::realloc(block, size + kBlockHeader));
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, &size, sizeof size);
  stb_budget.live = stb_budget.live - old + size;
  return grown + kBlockHeader;
}

}  // namespace
}  // namespace hl::image

#define STBI_MALLOC(sz) hl::image::budget_malloc(sz)
#define STBI_REALLOC(p, sz) hl::image::budget_realloc(p, sz)
#define STBI_FREE(p) hl::image::budget_free(p)
#define STBI_NO_STDIO
#define STBI_NO_BMP  // ours: every depth and RLE, which stb does not read
#define STBI_NO_PNM  // ours: 16-bit samples, which stb mishandles, and the plain forms
#define STBI_NO_PNG  // libpng and libjpeg-turbo: made for files from anywhere, which
#define STBI_NO_JPEG  // stb's decoders (written for a program's own assets) are not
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
namespace image {

namespace {

bool starts_with(ByteView file, std::string_view magic, std::size_t at = 0) {
  return file.size() >= at + magic.size() && std::memcmp(file.data() + at, magic.data(), magic.size()) == 0;
}

// The densest each format can be: pixels one byte of the file can stand for.
std::expected<void, std::string> check_stb_density(ByteView file, std::uint64_t w, std::uint64_t h) {
  const std::uint64_t pixels = w * h;
  // GIF: a 12-bit LZW code stands for at most 4096 pixels.
  if (starts_with(file, "GIF8")) return check_density("GIF", pixels, file.size(), 2731);
  // PSD: PackBits runs of 128 samples in two bytes.
  if (starts_with(file, "8BPS")) return check_density("PSD", pixels, file.size(), 64);
  // Radiance: runs of 127 of each of four components, two bytes a run.
  if (starts_with(file, "#?RADIANCE\n") || starts_with(file, "#?RGBE\n"))
    return check_density("HDR", pixels, file.size(), 15);
  // Softimage PIC: a run of up to 65535 pixels in four bytes.
  if (starts_with(file, "\x53\x80\xF6\x34") && starts_with(file, "PICT", 88))
    return check_density("PIC", pixels, file.size(), 16384);
  // What is left is TGA, which has no signature: raw pixels are whole bytes,
  // RLE packets a header byte and one pixel for at most 128 pixels.
  if (file.size() < 18) return fail("The TGA image is truncated.");
  const std::uint64_t bytes_per_pixel = std::max<std::uint64_t>((file[16] + 7) / 8, 1);
  if (file[2] >= 9) return check_density("TGA", pixels, file.size(), 128 / (1 + bytes_per_pixel));
  if (file.size() - 18 < pixels * bytes_per_pixel) return fail("The TGA image is truncated.");
  return {};
}

}  // namespace

std::unexpected<std::string> fail(std::string why) { return std::unexpected(std::move(why)); }

std::uint32_t be32(ByteView b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

std::expected<void, std::string> check_size(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return fail("The image has no pixels.");
  if (width > UINT32_MAX || height > UINT32_MAX || width * height > kMaxImagePixels)
    return fail("The image is " + std::to_string(width) + "x" + std::to_string(height) + " pixels, more than the " +
                std::to_string(kMaxImagePixels) + " pixels allowed.");
  return {};
}

std::expected<void, std::string> check_density(std::string_view format, std::uint64_t pixels,
                                               std::uint64_t input_bytes, std::uint64_t pixels_per_byte,
                                               std::uint64_t slack) {
  if (pixels / pixels_per_byte > input_bytes + slack)
    return fail("The " + std::string(format) + " image holds too little data for its size.");
  return {};
}

RgbaImage blank(std::uint32_t width, std::uint32_t height) {
  return RgbaImage{width, height, Bytes(std::size_t{width} * height * 4, 0)};
}

// farbfeld: "farbfeld", width and height (u32 big-endian), then 16-bit
// big-endian RGBA per pixel.
Decoded decode_farbfeld(ByteView file) {
  if (file.size() < 16) return fail("The farbfeld image is truncated.");
  const std::uint64_t w = be32(file, 8), h = be32(file, 12);
  if (auto ok = check_size(w, h); !ok) return std::unexpected(ok.error());
  if ((file.size() - 16) / 8 < w * h) return fail("The farbfeld image is truncated.");
  RgbaImage img = blank(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = file[16 + 2 * i];  // high byte
  return img;
}

Decoded decode_stb(ByteView file) {
  if (file.size() > static_cast<std::size_t>(INT_MAX)) return fail("The image file is too large to decode.");
  const auto* data = reinterpret_cast<const stbi_uc*>(file.data());
  const int len = static_cast<int>(file.size());
  int w = 0, h = 0, channels = 0;
  // The header alone first: a forged size must not make us allocate its pixels.
  if (stbi_info_from_memory(data, len, &w, &h, &channels) == 0)
    return fail("The image format is not recognised (" + std::string(stbi_failure_reason()) + ").");
  if (auto ok = check_size(w > 0 ? w : 0, h > 0 ? h : 0); !ok) return std::unexpected(ok.error());
  if (auto ok = check_stb_density(file, w, h); !ok) return std::unexpected(ok.error());
  // Room for the largest working set stb keeps (a float image for HDR) and a
  // copy of the file's data.
  stb_budget = AllocationBudget{2 * file.size() + std::size_t(w) * std::size_t(h) * 24 + (1u << 20), 0};
  stbi_uc* pixels = stbi_load_from_memory(data, len, &w, &h, &channels, 4);
  if (pixels == nullptr) {
    stb_budget = AllocationBudget{};
    return fail("The image cannot be decoded (" + std::string(stbi_failure_reason()) + ").");
  }
  RgbaImage img{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), {}};
  img.pixels.assign(pixels, pixels + std::size_t(w) * std::size_t(h) * 4);
  stbi_image_free(pixels);
  stb_budget = AllocationBudget{};
  return img;
}

namespace {

void append_to_bytes(void* context, void* data, int size) {
  auto* out = static_cast<Bytes*>(context);
  auto* p = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), p, p + size);
}

bool looks_like_pnm(ByteView file) {
  return file.size() >= 3 && file[0] == 'P' && file[1] >= '1' && file[1] <= '6' &&
         (file[2] == ' ' || file[2] == '\t' || file[2] == '\n' || file[2] == '\r' || file[2] == '#');
}

// ICO (type 1) and CUR (type 2). A TGA header can begin like a cursor, so the
// directory must make sense too: entries with their reserved byte zero that
// point past the directory and inside the file.
bool looks_like_ico(ByteView file) {
  if (file.size() < 6 || file[0] != 0 || file[1] != 0 || (file[2] != 1 && file[2] != 2) || file[3] != 0) return false;
  const std::size_t count = file[4] | (file[5] << 8);
  if (count == 0 || file.size() < 6 + 16 * count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = 6 + 16 * i;
    const std::uint64_t size = file[e + 8] | file[e + 9] << 8 | file[e + 10] << 16 | std::uint64_t{file[e + 11]} << 24;
    const std::uint64_t offset =
        file[e + 12] | file[e + 13] << 8 | file[e + 14] << 16 | std::uint64_t{file[e + 15]} << 24;
    if (file[e + 3] != 0 || offset < 6 + 16 * count || offset > file.size() || size > file.size() - offset)
      return false;
  }
  return true;
}

}  // namespace
}  // namespace image

std::expected<RgbaImage, std::string> decode_image(ByteView file) {
  using namespace image;
  if (starts_with(file, "farbfeld")) return decode_farbfeld(file);
  if (looks_like_pnm(file)) return decode_pnm(file);
  if (starts_with(file, "BM")) return decode_bmp(file);
  if (starts_with(file, "RIFF") && starts_with(file, "WEBP", 8)) return decode_webp(file);
  using namespace std::string_view_literals;  // the TIFF signatures hold NULs
  if (starts_with(file, "II*\0"sv) || starts_with(file, "MM\0*"sv) || starts_with(file, "II+\0"sv) ||
      starts_with(file, "MM\0+"sv))
    return decode_tiff(file);
  if (starts_with(file, "\x76\x2F\x31\x01")) return decode_exr(file);
  if (looks_like_ico(file)) return decode_ico(file);
  if (is_png_file(file)) return decode_png(file);
  if (starts_with(file, "\xFF\xD8\xFF")) return decode_jpeg(file);
  return decode_stb(file);
}

bool is_png_file(ByteView file) { return image::starts_with(file, "\x89PNG\r\n\x1a\n"); }

std::expected<void, std::string> check_png_file(ByteView file) {
  // Signature, IHDR (length 13), at least one more chunk, IEND (length 0 and its CRC).
  constexpr std::size_t kIhdrEnd = 8 + 8 + 13 + 4;
  static constexpr std::uint8_t kIend[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  if (!is_png_file(file)) return image::fail("The file is no PNG.");
  if (file.size() < kIhdrEnd + 12 + sizeof kIend || image::be32(file, 8) != 13 || !image::starts_with(file, "IHDR", 12))
    return image::fail("The PNG file has no image header.");
  if (auto ok = image::check_size(image::be32(file, 16), image::be32(file, 20)); !ok) return ok;
  if (!std::equal(std::begin(kIend), std::end(kIend), file.end() - sizeof kIend))
    return image::fail("The PNG file is cut short (it does not end with IEND).");
  return {};
}

std::expected<RgbaImage, std::string> parse_dib(ByteView dib) { return image::decode_dib(dib, {}); }

std::expected<Bytes, std::string> encode_png(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 ||
      std::uint64_t{image.width} * image.height > kMaxImagePixels ||
      image.pixels.size() < std::size_t{image.width} * image.height * 4)
    return std::unexpected(std::string("The image cannot be encoded as PNG: its size does not match its pixels."));
  Bytes out;
  if (stbi_write_png_to_func(image::append_to_bytes, &out, static_cast<int>(image.width),
                             static_cast<int>(image.height), 4, image.pixels.data(),
                             static_cast<int>(image.width * 4)) == 0)
    return std::unexpected(std::string("The image cannot be encoded as PNG."));
  return out;
}

}  // namespace hl
