/*
 * Checks the clipboard converters against exact bytes: HTML blocks with their offsets, version 5
 * bitmaps, PNG and farbfeld images, and UTF-16 text. The layout tests compare the builders with
 * fixed numbers, and the round trips then feed built data back to the readers, so a mistake shared
 * by a builder and its reader still shows up in the fixed numbers. Image tests share one small
 * picture whose four pixels all differ. The last test cuts and alters valid files to see that the
 * readers return, and that what they accept has a pixel buffer matching its size.
 */
#include "clipboard/formats.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace hl {
namespace {

std::string field(const std::string& block, const std::string& name) {
  // The first match is the header's own, because the header precedes the fragment. The name has to
  // be present in the block.
  auto at = block.find(name + ":");
  // Offsets are zero-padded to ten digits, which keeps the header the same length whatever values
  // it holds.
  return block.substr(at + name.size() + 1, 10);
}

TEST(CfHtml, OffsetsPointAtTheFrameAndTheFragment) {
  struct Case {
    std::string fragment;
    std::size_t n;  // UTF-8 bytes
  };
  const Case cases[] = {
      {"", 0},
      {"<b>hi</b>", 9},
      {"<p>Grüße — 你好 🎉</p>", 30},
      {std::string(1000, 'x'), 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    // The expected offsets below are computed from n, so a wrong n must stop the test here. The
    // third fragment has 19 characters but 30 bytes, which catches offsets counted in characters.
    ASSERT_EQ(c.fragment.size(), c.n);
    std::string block = build_cf_html(c.fragment);
    EXPECT_EQ(field(block, "StartHTML"), "0000000105");
    // The header takes 105 bytes, and the opening tags with the start marker and their line ends
    // take 38 more, so the fragment starts at 143. The closing part is 38 bytes too, hence 181 + n
    // below.
    EXPECT_EQ(field(block, "StartFragment"), "0000000143");
    // stoul reads base 10 by default, so the leading zeros do not turn the number into octal.
    EXPECT_EQ(std::stoul(field(block, "EndFragment")), 143 + c.n);
    EXPECT_EQ(std::stoul(field(block, "EndHTML")), 181 + c.n);
    EXPECT_EQ(block.size(), 181 + c.n);
    EXPECT_EQ(block.substr(105, 6), "<html>");
    EXPECT_EQ(block.substr(143, c.n), c.fragment);
    EXPECT_EQ(block.substr(143 + c.n), "\r\n<!--EndFragment-->\r\n</body>\r\n</html>");
  }
}

TEST(CfHtml, ExactBlockForANineByteFragment) {
  EXPECT_EQ(build_cf_html("<b>hi</b>"),
            "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:0000000190\r\nStartFragment:0000000143\r\n"
            "EndFragment:0000000152\r\n<html>\r\n<body>\r\n<!--StartFragment-->\r\n<b>hi</b>\r\n"
            "<!--EndFragment-->\r\n</body>\r\n</html>");
}

TEST(CfHtml, FragmentExtraction) {
  struct Case {
    std::string block;
    std::optional<std::string> fragment;
  };
  // White space around the fragment is dropped, and a fragment of nothing but white space counts
  // as empty. The search for the document's start ignores case and also accepts a doctype. Without
  // either, the result is nullopt, not an empty string.
  const Case cases[] = {
      {build_cf_html("<i>x</i>"), "<i>x</i>"},
      {"Version:0.9\r\n<html><body><!--StartFragment-->  <a>1</a>\n<!--EndFragment--></body></html>", "<a>1</a>"},
      // markers out of order or empty between them: the document from "<html" on
      {"x<!--EndFragment--><HTML><b>2</b><!--StartFragment-->", "<HTML><b>2</b><!--StartFragment-->"},
      {"hdr\r\n<!--StartFragment-->   <!--EndFragment--> <html>y</html> ", "<html>y</html>"},
      {"hdr <!DOCTYPE html><p>z</p>\r\n", "<!DOCTYPE html><p>z</p>"},
      {"no markup at all", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(extract_html_fragment(as_bytes(c.block)), c.fragment);
  }
}

TEST(CfHtml, InvalidUtf8IsReplaced) {
  // The literal is split because a hex escape takes in as many hex digits as follow: the "b" would
  // otherwise become part of it.
  std::string block = "<!--StartFragment-->a\xff" "b<!--EndFragment-->";
  EXPECT_EQ(extract_html_fragment(as_bytes(block)), "a\xEF\xBF\xBD" "b");
}

// Four different colours make a swapped channel, row or column visible, and the alpha of 128 shows
// whether transparency survives.
RgbaImage two_by_two() {
  // top-left red, top-right green, bottom-left blue, bottom-right half-transparent white
  return {2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128}};
}

TEST(DibV5, HeaderAndBottomUpBgraRows) {
  Bytes dib = build_dibv5(two_by_two());
  // A 124-byte header, then 2 x 2 pixels of 4 bytes. No palette or separate masks come between
  // them.
  ASSERT_EQ(dib.size(), 124u + 16u);
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(dib[at]) | std::uint32_t(dib[at + 1]) << 8 | std::uint32_t(dib[at + 2]) << 16 |
           std::uint32_t(dib[at + 3]) << 24;
  };
  EXPECT_EQ(u32(0), 124u);         // header size
  EXPECT_EQ(u32(4), 2u);           // width
  EXPECT_EQ(u32(8), 2u);           // height, positive: bottom-up
  // Two 16-bit fields read as one: planes in the low half, depth in the high half (0x0020 is 32).
  EXPECT_EQ(u32(12), 0x00200001u); // planes 1, 32 bits per pixel
  EXPECT_EQ(u32(16), 3u);          // BI_BITFIELDS
  EXPECT_EQ(u32(20), 0u);
  // Red, green, blue and alpha masks. Read as little-endian numbers, they put the bytes of a pixel
  // in the order blue, green, red, alpha.
  EXPECT_EQ(u32(40), 0x00FF0000u);
  EXPECT_EQ(u32(44), 0x0000FF00u);
  EXPECT_EQ(u32(48), 0x000000FFu);
  EXPECT_EQ(u32(52), 0xFF000000u);
  EXPECT_EQ(u32(56), 0x73524742u);  // LCS_sRGB
  EXPECT_EQ(u32(108), 4u);          // LCS_GM_IMAGES
  for (std::size_t at : {24, 28, 32, 36, 60, 96, 100, 104, 112, 116, 120}) EXPECT_EQ(u32(at), 0u) << at;
  const Bytes pixels(dib.begin() + 124, dib.end());
  EXPECT_EQ(pixels, (Bytes{255, 0, 0, 255, 255, 255, 255, 128,   // bottom row first: blue, white
                           0, 0, 255, 255, 0, 255, 0, 255}));   // then red, green as BGRA
}

TEST(DibV5, RoundTripsThroughTheReader) {
  auto back = parse_dib(build_dibv5(two_by_two()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->pixels, two_by_two().pixels);
}

TEST(Dib, ReaderRefusals) {
  Bytes dib = build_dibv5(two_by_two());
  // One missing byte leaves 15, which is one whole 8-byte row out of the two needed.
  Bytes truncated(dib.begin(), dib.end() - 1);
  Bytes huge = dib;
  // The width becomes 16777215. Two such rows stay below the pixel limit, so it is the missing
  // pixel data that gets this bitmap refused.
  huge[4] = 0xFF, huge[5] = 0xFF, huge[6] = 0xFF, huge[7] = 0x00;  // 16M x 2
  Bytes paletted = dib;
  // Only the depth changes. The compression field still says bit fields, which read_header accepts
  // for 16 and 32 bits alone.
  paletted[14] = 8;
  for (const Bytes& bad : {Bytes{}, truncated, huge, paletted}) EXPECT_FALSE(parse_dib(bad));
}

TEST(Image, PngRoundTrip) {
  auto png = encode_png(two_by_two());
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(Bytes(png->begin(), png->begin() + 8), (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
  auto back = decode_image(*png);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, 2u);
  EXPECT_EQ(back->pixels, two_by_two().pixels);
}

TEST(Image, FarbfeldIsRecognised) {
  Bytes ff = {'f', 'a', 'r', 'b', 'f', 'e', 'l', 'd', 0, 0, 0, 1, 0, 0, 0, 1, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xFF, 0xFF};
  auto img = decode_image(ff);
  ASSERT_TRUE(img) << img.error();
  // Samples are 16-bit big-endian and the high byte is kept: 0x1234 becomes 0x12.
  EXPECT_EQ(img->pixels, (Bytes{0x12, 0x56, 0x9A, 0xFF}));
}

TEST(Image, SizeIsBoundedBeforePixelsAreAllocated) {
  // A valid PNG signature and IHDR (its checksum mended) claiming 16000 x 8000 pixels, no data.
  Bytes png = *encode_png(two_by_two());
  auto put_be = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = std::uint8_t(v >> (24 - 8 * i));
  };
  // The width follows the 8-byte signature and the chunk's length and type, 4 bytes each; the
  // height comes right after it.
  put_be(16, 16000);
  put_be(20, 8000);
  // The checksum covers the chunk type and its 13 data bytes, 17 in all from offset 12, so it has
  // to be computed after both sizes are written.
  put_be(29, std::uint32_t(crc32(0, png.data() + 12, 17)));
  auto r = decode_image(png);
  ASSERT_FALSE(r);
  // 16000 x 8000 is 128000000 pixels. The exact text shows that the size check refused the file,
  // not a later complaint about missing data.
  EXPECT_EQ(r.error(), "The image is 16000x8000 pixels, more than the 67108864 pixels allowed.");
  EXPECT_FALSE(decode_image(as_bytes("not an image")));
}

TEST(Utf16, ConversionBothWays) {
  const std::string text = "a€😀";
  Bytes w = utf16le_with_nul(text);
  // The euro sign is U+20AC, stored as AC 20. The emoji, U+1F600, needs the surrogate pair D83D
  // DE00. Two zero bytes end the text, and the reader leaves them out of its result.
  EXPECT_EQ(w, (Bytes{'a', 0, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
  EXPECT_EQ(utf8_from_utf16le(w), text);
  // Only the unpaired surrogate is replaced; the "y" after it must not be swallowed as its second
  // half.
  EXPECT_EQ(utf8_from_utf16le(Bytes{'x', 0, 0x00, 0xD8, 'y', 0}), "x\xEF\xBF\xBDy");  // lone surrogate
  EXPECT_EQ(utf8_from_utf16le(Bytes{'x', 0}), "x");  // no terminator
}

}  // namespace
}  // namespace hl

namespace hl {
namespace {

// Every cut of a valid file, and every single-byte change of its header, is
// read without a crash (the sanitizers watch); a cut bitmap is refused.
TEST(Readers, SurviveCutAndAlteredInput) {
  RgbaImage img{3, 2, Bytes(3 * 2 * 4, 0x7F)};
  const Bytes dib = build_dibv5(img);
  const Bytes png = *encode_png(img);
  const std::string html = build_cf_html("<p>ä</p>");
  // The full length is left out because it is valid. The last pixel ends on the last byte, so
  // every shorter length has to fail.
  for (std::size_t n = 0; n < dib.size(); ++n) EXPECT_FALSE(parse_dib(ByteView(dib.data(), n))) << n;
  // Results are ignored here and in the HTML loop, since a cut file may still yield something;
  // returning at all is what counts.
  for (std::size_t n = 0; n <= png.size(); ++n) (void)decode_image(ByteView(png.data(), n));
  for (std::size_t n = 0; n <= html.size(); ++n) (void)extract_html_fragment(as_bytes(std::string_view(html).substr(0, n)));
  for (std::size_t at = 0; at < 124; ++at) {
    for (std::uint8_t v : {std::uint8_t{0x00}, std::uint8_t{0xFF}, std::uint8_t{0x80}}) {
      Bytes bad = dib;
      bad[at] = v;
      // Some altered headers still describe a readable bitmap, for instance with another mask.
      // Then the buffer must match the size reported with it.
      if (auto r = parse_dib(bad)) {
        EXPECT_EQ(r->pixels.size(), std::size_t{r->width} * r->height * 4);
      }
    }
  }
  for (std::size_t at = 0; at < std::min<std::size_t>(png.size(), 64); ++at) {
    Bytes bad = png;
    // Flipping all eight bits guarantees a changed byte, which writing a fixed value would not.
    bad[at] ^= 0xFF;
    if (auto r = decode_image(bad)) {
      EXPECT_EQ(r->pixels.size(), std::size_t{r->width} * r->height * 4);
    }
  }
}

}  // namespace
}  // namespace hl
