// The image decoders: every format by its content, and the limits on what a
// file can make us allocate.

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>
#include <cstdio>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>
#include <zlib.h>

#include <OpenEXR/ImfRgbaFile.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "clipboard/formats.hpp"

namespace hl {
namespace {

// 3 x 2, every pixel different, with alpha.
RgbaImage sample() {
  // The fifth pixel has colour 0, 255, 255 under alpha 0 and the fourth has alpha 128, so a format
  // that loses hidden colour or alpha shows up in the comparison.
  return {3, 2, {255, 0, 0, 255,   0, 255, 0, 255,   0, 0, 255, 255,
                 255, 255, 0, 128, 0, 255, 255, 0,   10, 20, 30, 255}};
}
// Takes its argument by value, so the caller's picture keeps its alpha. The lossless WebP case
// both encodes and expects this version, because libwebp may by default change colours under zero
// alpha.
RgbaImage opaque(RgbaImage img) {
  for (std::size_t i = 3; i < img.pixels.size(); i += 4) img.pixels[i] = 255;
  return img;
}

// What survives premultiplied alpha: nothing of a fully transparent pixel.
RgbaImage clear_under_zero_alpha(RgbaImage img) {
  // Only pixels with alpha 0 change. Of the sample, 255, 255, 0, 128 stays as it is and 0, 255,
  // 255, 0 becomes four zeros, which is what the TIFF case expects.
  for (std::size_t i = 0; i < img.pixels.size(); i += 4)
    if (img.pixels[i + 3] == 0) img.pixels[i] = img.pixels[i + 1] = img.pixels[i + 2] = 0;
  return img;
}

// Bytes after a NUL survive only if the view carries its own length; a plain literal stops at the
// first NUL. That is why the GIF case passes 35 explicitly.
Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Keeps the low 16 bits and drops the rest, which le32 relies on: it passes the whole value first,
// then the value shifted down by 16. So 40 comes out as 28 00 00 00 in hex.
void le16(Bytes& b, std::uint32_t v) {
  b.push_back(std::uint8_t(v)), b.push_back(std::uint8_t(v >> 8));
}
void le32(Bytes& b, std::uint32_t v) { le16(b, v), le16(b, v >> 16); }
// Most significant byte first, the order PNG uses for chunk lengths and checksums: 0x7FFFFFF0
// becomes 7F FF FF F0.
void be32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}

// The stb writers may hand over a file in several pieces, so each call appends to the Bytes behind
// `ctx`, which has to start empty.
void sink(void* ctx, void* data, int n) {
  auto* out = static_cast<Bytes*>(ctx);
  out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + n);
}

// A BMP file: 40-byte info header, palette, then the pixel data as given.
Bytes bmp(std::int32_t w, std::int32_t h, int bits, std::uint32_t compression, const Bytes& palette,
          const Bytes& data) {
  // The info header is built before the file header, because the file header states sizes and an
  // offset that depend on it.
  Bytes info;
  // A negative height marks a top-down bitmap; the cast keeps its two's complement bits, so -2 is
  // stored as FE FF FF FF.
  le32(info, 40), le32(info, std::uint32_t(w)), le32(info, std::uint32_t(h)), le16(info, 1), le16(info, bits);
  le32(info, compression), le32(info, std::uint32_t(data.size())), le32(info, 2835), le32(info, 2835);
  // A palette entry takes four bytes, so kMonoPalette's 8 bytes count as 2 colours and an empty
  // palette as 0.
  le32(info, std::uint32_t(palette.size() / 4)), le32(info, 0);
  Bytes file = str("BM");
  // 14 is the size of the file header itself. For the 1-bit case the total is 14 + 40 + 8 + 8 = 70
  // bytes, and the pixel offset written next is 62.
  le32(file, std::uint32_t(14 + info.size() + palette.size() + data.size())), le32(file, 0);
  le32(file, std::uint32_t(14 + info.size() + palette.size()));
  return cat(cat(cat(file, info), palette), data);
}

// Black and white, palette index 1 = white.
const Bytes kMonoPalette = {0, 0, 0, 0, 255, 255, 255, 0};
// 4 x 2 of black/white: top row B W B W, bottom row W W B B.
const RgbaImage kMono{4, 2, {0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255,
                             255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255}};

// The name is fixed, so a later call with the same name overwrites the earlier file. The directory
// is created first, so that a TMPDIR which does not exist yet still works.
std::filesystem::path temp_file(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  std::filesystem::path p = std::filesystem::path(dir ? dir : "/tmp") / name;
  std::filesystem::create_directories(p.parent_path());
  return p;
}
Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The stream buffer iterator takes raw bytes, where formatted reading would skip whitespace; the
  // empty braces stand for the end of the stream.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes tiff_of(const RgbaImage& img) {
  const auto path = temp_file("sample.tiff");
  TIFF* t = TIFFOpen(path.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, img.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, img.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  // Unassociated alpha means the colours are stored as they are, not multiplied by alpha.
  std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
  TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  for (std::uint32_t y = 0; y < img.height; ++y)
    TIFFWriteScanline(t, const_cast<std::uint8_t*>(img.pixels.data()) + y * img.width * 4, y, 0);
  // Closing writes out the buffered image data and the directory, so the file may be read back
  // only after this.
  TIFFClose(t);
  return read_file(path);
}

Bytes exr_of(const RgbaImage& img) {
  const auto path = temp_file("sample.exr");
  std::vector<Imf::Rgba> px(img.width * img.height);
  for (std::size_t i = 0; i < px.size(); ++i)  // 0 and 1 survive the conversion exactly
    px[i] = Imf::Rgba(img.pixels[4 * i] / 255.0f, img.pixels[4 * i + 1] / 255.0f, img.pixels[4 * i + 2] / 255.0f,
                      img.pixels[4 * i + 3] / 255.0f);
  {
    // This object has its own scope because its destructor completes the file; reading it back
    // inside the scope could see an unfinished one.
    Imf::RgbaOutputFile out(path.c_str(), int(img.width), int(img.height), Imf::WRITE_RGBA);
    // The strides count pixels, not bytes: 1 from column to column and the width from row to row.
    out.setFrameBuffer(px.data(), 1, img.width);
    out.writePixels(int(img.height));
  }  // written when closed
  return read_file(path);
}

TEST(Image, EveryFormatIsRecognisedByItsContent) {
  const RgbaImage img = sample();
  const RgbaImage black_white{2, 1, {0, 0, 0, 255, 255, 255, 255, 255}};
  Bytes tga, webp_lossless;
  // A global switch of stb_image_write, which stays on for later TGA writes in the same process.
  stbi_write_tga_with_rle = 1;
  stbi_write_tga_to_func(sink, &tga, 3, 2, 4, img.pixels.data());
  std::uint8_t* webp = nullptr;
  // The temporary from opaque() lives until the end of this statement, long enough for the encoder
  // to read it. The stride of 12 is 3 pixels of 4 bytes.
  const std::size_t webp_size = WebPEncodeLosslessRGBA(opaque(img).pixels.data(), 3, 2, 12, &webp);
  // Copied before WebPFree, since the buffer was allocated by libwebp and must go back to it.
  webp_lossless.assign(webp, webp + webp_size);
  WebPFree(webp);
  // An icon of one 4 x 2 1-bit entry whose mask clears its top-left pixel.
  Bytes icon_dib;
  // The height field is 4 for a 2-row icon, because an icon's bitmap counts the colour rows and
  // the mask rows together.
  le32(icon_dib, 40), le32(icon_dib, 4), le32(icon_dib, 4), le16(icon_dib, 1), le16(icon_dib, 1);
  // The remaining six header fields: 16 bytes are written above, and 6 x 4 more complete the 40.
  for (int i = 0; i < 6; ++i) le32(icon_dib, 0);
  icon_dib = cat(icon_dib, kMonoPalette);
  // Each row is padded to four bytes. 0xC0 is 1100, the bottom row W W B B, and 0x50 is 0101, the
  // top row B W B W.
  icon_dib = cat(icon_dib, {0xC0, 0, 0, 0, 0x50, 0, 0, 0});  // colour rows, bottom-up
  // A set mask bit makes a pixel transparent. 0x80 in the second row stored is the leftmost pixel
  // of the top row, whose alpha is cleared in the expected picture below.
  icon_dib = cat(icon_dib, {0x00, 0, 0, 0, 0x80, 0, 0, 0});  // mask rows, bottom-up
  Bytes ico = {0, 0, 1, 0, 1, 0, 4, 2, 2, 0, 1, 0, 1, 0};
  // The bitmap begins at 22, after the 6-byte icon header and one 16-byte directory entry.
  le32(ico, std::uint32_t(icon_dib.size())), le32(ico, 22);
  ico = cat(ico, icon_dib);
  RgbaImage masked_mono = kMono;
  masked_mono.pixels[3] = 0;

  struct Case {
    const char* name;
    Bytes file;
    RgbaImage expected;
  };
  // White is written in each format's own terms. In PNM P4 a 1 is black, so 0xA0 (1010) is B W B
  // W; in the 16-bit P6 case 0x03E8 is 1000, the stated maximum, and scales to 255; the 16-bit
  // BMP's 0x7FFF is three full 5-bit channels. The RLE8 case uses both forms: two runs of two for
  // the bottom row, then four literal pixels for the top one.
  const Case cases[] = {
      {"PNG", *encode_png(img), img},
      {"TGA (RLE)", tga, img},
      {"WebP (lossless)", webp_lossless, opaque(img)},
      {"TIFF (deflate)", tiff_of(img), clear_under_zero_alpha(img)},
      {"OpenEXR", exr_of(black_white), black_white},
      {"GIF", str(std::string_view("GIF89a\x02\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff,\x00\x00\x00\x00"
                                   "\x02\x00\x01\x00\x00\x02\x02\x44\x0a\x00;", 35)),
       black_white},
      {"farbfeld", cat(str("farbfeld"), {0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF,
                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       black_white},
      {"PNM P1", str("P1\n# comment\n4 2\n1010\n0 0 1 1\n"), kMono},
      {"PNM P4", cat(str("P4 4 2\n"), {0xA0, 0x30}), kMono},
      {"PNM P2", str("P2 2 1 15 0 15\n"), black_white},
      {"PNM P3", str("P3 2 1 255\n0 0 0  255 255 255"), black_white},
      {"PNM P5 8-bit", cat(str("P5 2 1 255\n"), {0, 255}), black_white},
      {"PNM P5 16-bit", cat(str("P5 2 1 65535\n"), {0, 0, 0xFF, 0xFF}), black_white},
      {"PNM P6 16-bit", cat(str("P6 2 1 1000\n"), {0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0x03, 0xE8, 0x03, 0xE8}), black_white},
      {"BMP 1-bit", bmp(4, 2, 1, 0, kMonoPalette, {0xC0, 0, 0, 0, 0x50, 0, 0, 0}), kMono},
      {"BMP 1-bit top-down", bmp(4, -2, 1, 0, kMonoPalette, {0x50, 0, 0, 0, 0xC0, 0, 0, 0}), kMono},
      {"BMP 4-bit", bmp(4, 2, 4, 0, kMonoPalette, {0x11, 0x00, 0, 0, 0x01, 0x01, 0, 0}), kMono},
      {"BMP RLE4", bmp(4, 2, 4, 2, kMonoPalette, {2, 0x11, 2, 0, 0, 0, 4, 0x01, 0, 1}), kMono},
      {"BMP 8-bit", bmp(4, 2, 8, 0, kMonoPalette, {1, 1, 0, 0, 0, 1, 0, 1}), kMono},
      {"BMP RLE8", bmp(4, 2, 8, 1, kMonoPalette, {2, 1, 2, 0, 0, 0, 0, 4, 0, 1, 0, 1, 0, 1}), kMono},
      {"BMP 24-bit", bmp(2, 1, 24, 0, {}, {0, 0, 0, 255, 255, 255, 0, 0}), black_white},
      {"BMP 16-bit", bmp(2, 1, 16, 0, {}, {0, 0, 0xFF, 0x7F}), black_white},
      {"ICO with a bitmap and mask", ico, masked_mono},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_image(c.file);
    // An assertion rather than an expectation, since the lines below dereference the result.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->width, c.expected.width);
    EXPECT_EQ(got->height, c.expected.height);
    EXPECT_EQ(got->pixels, c.expected.pixels);
  }
}

TEST(Image, IcoWithAPngEntryAndJpeg) {
  const RgbaImage img = sample();
  Bytes png = *encode_png(img);
  // Two entries: a 1x1 that points at the PNG too, and the 3x2 one that wins by size.
  Bytes ico = {0, 0, 1, 0, 2, 0};
  for (std::uint8_t side : {1, 3}) {
    ico.insert(ico.end(), {side, std::uint8_t(side == 3 ? 2 : 1), 0, 0, 1, 0, 32, 0});
    // Both entries give the same offset, 6 + 2 x 16 = 38, where the single PNG is appended.
    le32(ico, std::uint32_t(png.size())), le32(ico, 6 + 32);
  }
  auto got = decode_image(cat(ico, png));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->pixels, img.pixels);

  Bytes jpeg;
  const RgbaImage grey{16, 16, Bytes(16 * 16 * 4, 128)};
  stbi_write_jpg_to_func(sink, &jpeg, 16, 16, 4, grey.pixels.data(), 90);
  got = decode_image(jpeg);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->width, 16u);
  // JPEG is lossy, so the grey may come back slightly off 128.
  EXPECT_NEAR(got->pixels[0], 128, 3);
}

// An Adam7-interlaced PNG of the pixels (stb writes only plain ones).
Bytes interlaced_png(const RgbaImage& img) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng hands `&out` back through png_get_io_ptr, so the callback needs no capture and can
  // convert to a plain function pointer.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, std::size_t n) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, img.width, img.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_ADAM7,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  // Adam7 visits the rows in several passes, so libpng gets pointers to all of them at once. The
  // array and the pixels must stay alive until png_write_png returns.
  std::vector<png_bytep> rows(img.height);
  for (std::uint32_t y = 0; y < img.height; ++y)
    rows[y] = const_cast<png_bytep>(img.pixels.data() + std::size_t{y} * img.width * 4);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

RgbaImage noise(std::uint32_t width, std::uint32_t height) {
  RgbaImage img{width, height, Bytes(std::size_t{width} * height * 4)};
  // Depends on the index alone, so each run sees the same picture: byte 0 is 0 and byte 1 is
  // 2654435761 >> 13 = 324027, which keeps 187. Such data hardly compresses, so the encoded files
  // stay large.
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = std::uint8_t(i * 2654435761u >> 13);
  return img;
}

// The phone's PNG goes straight into the clipboard bitmap's layout: the same
// bitmap as by way of RGBA (an interlaced picture's rows turned once final).
TEST(Image, PngDecodesStraightIntoTheBitmap) {
  RgbaImage small{5, 3, Bytes(5 * 3 * 4)};
  for (std::size_t i = 0; i < small.pixels.size(); ++i) small.pixels[i] = std::uint8_t(i * 37 + 11);
  // Keeps the first `channels` samples of each pixel: 1 turns red into grey, 3 drops alpha, 4
  // keeps everything. The decoder thus has to expand grey and fill in a missing alpha.
  auto with_channels = [&](int channels) {
    Bytes samples, png;
    for (std::size_t i = 0; i < small.pixels.size(); i += 4)
      samples.insert(samples.end(), &small.pixels[i], &small.pixels[i] + channels);
    stbi_write_png_to_func(sink, &png, 5, 3, channels, samples.data(), 5 * channels);
    return png;
  };
  const RgbaImage large = noise(640, 480);  // over a megabyte of pixels
  struct Case {
    const char* name;
    Bytes png;
  };
  const Case cases[] = {
      {"grey", with_channels(1)},
      {"RGB", with_channels(3)},
      {"RGBA", with_channels(4)},
      {"interlaced", interlaced_png(small)},
      {"large", *encode_png(large)},
      {"large, interlaced", interlaced_png(large)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rgba = decode_image(c.png);
    ASSERT_TRUE(rgba) << rgba.error();
    // This overload passes an empty callback, so the bitmap is first made with no progress reports
    // and then serves as the reference for the reported run below.
    auto dib = decode_png_to_dibv5(c.png);
    ASSERT_TRUE(dib) << dib.error();
    EXPECT_EQ(*dib, build_dibv5(*rgba));
    // Told as the rows come: each part as it ends up when told, every one
    // reaching nearer the start, the header's last.
    Bytes told;
    std::vector<std::pair<std::size_t, Bytes>> parts;
    // Copies the reported tail at the moment of the call. Comparing the copies with the finished
    // bitmap later shows that no byte changed after it was called final.
    auto into = decode_png_to_dibv5(c.png, told, [&](std::size_t from) {
      parts.emplace_back(from, Bytes(told.begin() + static_cast<std::ptrdiff_t>(from), told.end()));
    });
    ASSERT_TRUE(into) << into.error();
    EXPECT_EQ(told, *dib);
    ASSERT_FALSE(parts.empty());
    // Offset 0 comes last because the header is written only after all rows have decoded.
    EXPECT_EQ(parts.back().first, 0u);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const auto& [from, bytes] = parts[i];
      // Rows are stored bottom-up, so each report must start strictly before the previous one.
      EXPECT_TRUE(i == 0 || from < parts[i - 1].first) << from;
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), dib->begin() + static_cast<std::ptrdiff_t>(from))) << from;
    }
    // For 640 x 480 a row is 2560 bytes, so a part is 262144 / 2560 = 102 rows: reports follow
    // rows 102, 204, 306, 408 and 480, then the header, six in all. The 5 x 3 picture gets just
    // two, which the size test lets through.
    EXPECT_TRUE(dib->size() < (1u << 20) || parts.size() > 2) << parts.size();  // in parts, not only once whole
  }
  // Refused as by way of RGBA: before decoding (cut short), and midway, with
  // rows already turned (a damaged last chunk of image data).
  Bytes cut = *encode_png(small);
  cut.resize(cut.size() / 2);
  Bytes damaged = *encode_png(large);
  // The chunk lengths stay valid, so the check made before decoding passes and the damage is found
  // only while rows are read, by which time part of the bitmap is filled.
  damaged[damaged.size() - 12 - 8] ^= 0xFF;  // the last data byte before IEND and the CRC
  for (const Bytes& bad : {cut, damaged}) {
    ASSERT_FALSE(decode_image(bad));
    // Both routes run through the same decoding function, so the messages have to match word for
    // word.
    EXPECT_EQ(decode_png_to_dibv5(bad).error(), decode_image(bad).error());
  }
}

// A CMYK JPEG as Adobe writes it (every encoder of CMYK does: 255 is no ink),
// turned into RGB.
TEST(Image, CmykJpegIsConverted) {
  struct Case {
    std::uint8_t cmyk[4];
    std::uint8_t rgb[3];
  };
  // With 255 as no ink, each channel is the ink value times K over 255: 128 with K 255 stays 128,
  // and K 0 gives black whatever the others are.
  const Case cases[] = {{{255, 0, 0, 255}, {255, 0, 0}}, {{128, 255, 255, 255}, {128, 255, 255}},
                        {{255, 255, 255, 0}, {0, 0, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.cmyk[0]));
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    // With `mem` null, libjpeg allocates the buffer itself and leaves it to the caller to free.
    // The pointer and size are final only after jpeg_finish_compress.
    jpeg_mem_dest(&cinfo, &mem, &size);
    cinfo.image_width = 8, cinfo.image_height = 8, cinfo.input_components = 4, cinfo.in_color_space = JCS_CMYK;
    // Derives its settings from in_color_space, so that field must be set before this call.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 100, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    Bytes row;
    for (int x = 0; x < 8; ++x) row.insert(row.end(), c.cmyk, c.cmyk + 4);
    // jpeg_write_scanlines advances next_scanline; the same row is sent eight times to make a
    // solid square.
    while (cinfo.next_scanline < 8) {
      JSAMPROW r = row.data();
      jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    const Bytes file(mem, mem + size);
    std::free(mem);
    auto got = decode_image(file);
    ASSERT_TRUE(got) << got.error();
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got->pixels[k], c.rgb[k], 3) << k;
    EXPECT_EQ(got->pixels[3], 255);
  }
}

// A file cut short is refused, not filled in with grey or black.
TEST(Image, TruncatedPngAndJpegAreRefused) {
  // Noise keeps the compressed data much larger than the headers, so a cut at half the file falls
  // inside the image data.
  const RgbaImage picture = noise(64, 64);
  Bytes png = *encode_png(picture);
  Bytes jpeg;
  stbi_write_jpg_to_func(sink, &jpeg, 64, 64, 4, picture.pixels.data(), 90);
  struct Case {
    const char* name;
    Bytes whole;
    std::string error;
  };
  const Case cases[] = {
      {"PNG", png, "The PNG image has a chunk that runs past the end of the file."},
      {"JPEG", jpeg, "The JPEG image is truncated."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole file must decode first, so that the refusal below can only come from the cut.
    ASSERT_TRUE(decode_image(c.whole));
    auto got = decode_image(Bytes(c.whole.begin(), c.whole.begin() + c.whole.size() / 2));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(Image, SixteenBitPnmIsScaledNotOverread) {
  // stb_image read past its buffer on these (2x2 and 4096x4096 with 16-bit samples).
  for (const char* header : {"P5 2 2 256\n", "P6 2 2 256\n"}) {
    SCOPED_TRACE(header);
    // 2 x 2 pixels with three samples or one. The maximum of 256 no longer fits a byte, so each
    // sample takes two.
    const std::size_t samples = header[1] == '6' ? 12 : 4;
    Bytes file = cat(str(header), Bytes(samples * 2, 0));
    // Samples are big-endian, so this sets the high byte of the last one: 01 00 is 256.
    file[file.size() - 2] = 1;  // the last sample is 256: the maximum, white
    auto got = decode_image(file);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->width, 2u);
    EXPECT_EQ(Bytes(got->pixels.begin(), got->pixels.begin() + 4), (Bytes{0, 0, 0, 255}));
    // The last pixel starts at byte 12. In the RGB file the final sample is its blue, at 14; in
    // the grey file the one sample is copied to all three, so 12 will do.
    EXPECT_EQ(got->pixels[header[1] == '6' ? 14 : 12], 255);
  }
  Bytes big = cat(str("P5 4096 4096 65535\n"), Bytes(std::size_t{4096} * 4096 * 2, 0x80));
  auto got = decode_image(big);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->pixels.size(), std::size_t{4096} * 4096 * 4);
  EXPECT_EQ(got->pixels.back(), 255);
  // 0x8080 is 32896, and (32896 x 255 + 32767) / 65535 rounds down to 128.
  EXPECT_EQ(got->pixels[0], 128);
}

// Files whose header claims far more pixels than their data can hold, and
// files that would make a decoder allocate far past their image.
TEST(Image, BombsAreRefusedBeforeTheyAllocate) {
  Bytes huge_idat = *encode_png(sample());
  {  // a 1 KB PNG whose IDAT claims 2 GB
    // 33 bytes are the 8-byte signature and the 25-byte IHDR chunk, made of length, type, 13 bytes
    // of data and checksum.
    Bytes png(huge_idat.begin(), huge_idat.begin() + 33);  // signature and IHDR
    be32(png, 0x7FFFFFF0);
    png = cat(png, str("IDAT"));
    png.resize(1024, 0);
    huge_idat = png;
  }
  // 0x1E78 is 7800. That makes 60,840,000 pixels, below the limit of 67,108,864, so the refusal
  // has to come from comparing the data with the size.
  Bytes tga = {0, 1, 1, 0, 0, 2, 0, 24, 0, 0, 0, 0, 0x78, 0x1E, 0x78, 0x1E, 8, 0};  // 7800 x 7800 colour-mapped
  tga.resize(77, 0);
  Bytes tga_rle = tga;
  // Image type 9 is the run-length form of type 1.
  tga_rle[2] = 9;
  Bytes jpeg;  // an 8x8 JPEG relabelled 8000 x 8000
  const RgbaImage grey{8, 8, Bytes(8 * 8 * 4, 100)};
  stbi_write_jpg_to_func(sink, &jpeg, 8, 8, 4, grey.pixels.data(), 90);
  for (std::size_t i = 0; i + 8 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      // After the FF C0 marker come two bytes of length and one of precision, so height is at 5
      // and width at 7. 0x1F40 is 8000.
      jpeg[i + 5] = 0x1F, jpeg[i + 6] = 0x40, jpeg[i + 7] = 0x1F, jpeg[i + 8] = 0x40;
      break;
    }
  // The pair 0, 1 is the end-of-bitmap code, so the file encodes no pixels at all.
  Bytes rle_bmp = bmp(8000, 8000, 8, 1, kMonoPalette, {0, 1});

  struct Case {
    const char* name;
    Bytes file;
    std::string error;
  };
  // The exact messages are compared, to show that the intended check refused the file and not some
  // later failure.
  const Case cases[] = {
      {"51-byte Radiance HDR of 8192 x 8192", str("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 8192 +X 8192\n"),
       "The HDR image holds too little data for its size."},
      {"PNG with a 2 GB IDAT length", huge_idat, "The PNG image has a chunk that runs past the end of the file."},
      {"77-byte colour-mapped TGA of 61 M pixels", tga, "The TGA image is truncated."},
      {"the same, RLE", tga_rle, "The TGA image holds too little data for its size."},
      {"JPEG header of 64 M pixels", jpeg, "The JPEG image holds too little data for its size."},
      {"RLE8 BMP of 64 M pixels in two bytes", rle_bmp, "The BMP image holds too little data for its size."},
      {"PGM of 64 M pixels without its samples", str("P5 8000 8000 255\n\x01\x02"), "The PNM image is truncated."},
      {"plain PPM without its samples", str("P3 8000 8000 255\n1 2 3"), "The PNM image is truncated."},
      {"farbfeld without its pixels", cat(str("farbfeld"), {0, 0, 0x1F, 0x40, 0, 0, 0x1F, 0x40}),
       "The farbfeld image is truncated."},
      {"PNG header of 16000 x 8000", [] {
         Bytes p = *encode_png(sample());
         p[16] = 0, p[17] = 0, p[18] = 0x3E, p[19] = 0x80, p[20] = 0, p[21] = 0, p[22] = 0x1F, p[23] = 0x40;
         // The checksum covers the chunk's type and data, 4 + 13 bytes from offset 12, and is
         // stored at 29. Left stale, it would make libpng refuse the header before the size check
         // is reached.
         const auto crc = std::uint32_t(crc32(0, p.data() + 12, 17));  // libpng checks the header's checksum
         for (int i = 0; i < 4; ++i) p[29 + i] = std::uint8_t(crc >> (24 - 8 * i));
         return p;
       }(),
       "The image is 16000x8000 pixels, more than the 67108864 pixels allowed."},
      {"WebP header of 16383 x 16383", [] {
         Bytes w = str("RIFF");
         // The RIFF size counts what follows it: the WEBP tag, the 8-byte chunk header and 5 bytes
         // of data.
         le32(w, 4 + 8 + 5);
         w = cat(w, str("WEBPVP8L"));
         le32(w, 5);
         w.insert(w.end(), {0x2F, 0xFF, 0xFF, 0xFF, 0x0F});  // 14-bit sizes minus one, all ones
         return w;
       }(),
       "The image is 16384x16384 pixels, more than the 67108864 pixels allowed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_image(c.file);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(Image, InflationPastTheImageIsStopped) {
  // A 1x1 PNG whose image data inflates to 64 MiB: only its one row is inflated.
  Bytes zeros(64u << 20, 0);
  // Holds the buffer's capacity going in and the compressed length coming out, hence the resize
  // after the call.
  uLongf size = compressBound(zeros.size());
  Bytes z(size);
  ASSERT_EQ(compress2(z.data(), &size, zeros.data(), zeros.size(), 9), Z_OK);
  z.resize(size);
  Bytes png = *encode_png(RgbaImage{1, 1, {1, 2, 3, 4}});
  // The signature and header of a real 1 x 1 PNG are reused, so only the image data is out of
  // proportion.
  Bytes out(png.begin(), png.begin() + 33);
  be32(out, std::uint32_t(z.size()));
  // Type and data are joined first because the chunk's checksum covers both but not the length.
  Bytes chunk = cat(str("IDAT"), z);
  out = cat(out, chunk);
  be32(out, std::uint32_t(crc32(0, chunk.data(), chunk.size())));
  out = cat(out, {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82});
  auto got = decode_image(out);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->width, 1u);
  // The single row is a filter byte of 0 and four zero samples, so the pixel comes out all zero,
  // alpha included, and nothing of the original 1, 2, 3, 4 remains.
  EXPECT_EQ(got->pixels, (Bytes{0, 0, 0, 0}));
}

}  // namespace
}  // namespace hl
