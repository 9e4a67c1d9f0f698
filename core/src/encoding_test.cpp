#include "core/encoding.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base64_reference.hpp"

namespace hl {
namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> rows[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : rows) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), text);
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(to_string(*back), plain);
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    ByteView part(all.data(), len);
    auto back = base64_decode(base64_encode(part));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Bytes(part.begin(), part.end()));
  }
}

TEST(Base64, RefusesNonCanonicalText) {
  const char* rows[] = {
      "Zg",         // padding missing
      "Zg=",        // length not a multiple of four
      "Zm9v=",      // length not a multiple of four
      "Zh==",       // spare bits of the last symbol set
      "Zm9=",       // spare bits of the last symbol set
      "Zg==Zg==",   // padding inside the text
      "Zg=A",       // padding before a symbol
      "Z===",       // three padding characters
      "====",       // padding only
      "Zm 9v",      // white space
      "Zm9v\n",     // trailing line break
      " Zm9v",      // leading space
      "Zm-v",       // URL-safe alphabet
      "Zm_v",       // URL-safe alphabet
      "Zm9\xc3\xa9",  // non-ASCII
  };
  for (const char* text : rows) EXPECT_FALSE(base64_decode(text)) << text;
  EXPECT_FALSE(base64_decode(std::string_view("Zm\0v", 4)));
}

TEST(Base64, LongTextsMatchTheSymbolBySymbolDecoding) {
  Bytes data(400);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 151 + 7);
  // Every length up to 400 bytes: the fast path's end, where the output has
  // no room left for a whole block, falls everywhere in between.
  for (std::size_t len = 0; len <= data.size(); ++len) {
    const ByteView part(data.data(), len);
    const auto back = base64_decode(base64_encode(part));
    ASSERT_TRUE(back) << len;
    ASSERT_EQ(*back, Bytes(part.begin(), part.end())) << len;
  }
  // Every symbol at every place of a text that each vector width takes a
  // part of (256 symbols a test, 64 symbols a step, then 32, then one group)
  // decodes as the reference does, and every other byte there is refused;
  // decoding a prefix stops at the group that holds it ("=" included).
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<int> every_byte(256), some_bytes = {'A', '/', '+', '9', '=', '"', '\\', 0, 0x80, 0xC1, 0xFF, '-'};
  for (int c = 0; c < 256; ++c) every_byte[static_cast<std::size_t>(c)] = c;
  // 164 symbols with every byte, 532 (two tests of 256) with a few.
  for (const auto& [bytes, changes] : {std::pair{123, every_byte}, std::pair{399, some_bytes}}) {
    const std::string text = base64_encode(ByteView(data.data(), static_cast<std::size_t>(bytes)));
    ASSERT_EQ(text.size() % 4, 0u);
    Bytes prefix(text.size() / 4 * 3);
    for (const int c : changes) {
      for (std::size_t at = 0; at < text.size(); ++at) {
        std::string changed = text;
        changed[at] = static_cast<char>(c);
        const auto got = base64_decode(changed);
        const auto want = base64_decode_by_symbol(changed);
        ASSERT_EQ(got.has_value(), want.has_value()) << "byte " << c << " at " << at;
        if (got) {
          ASSERT_EQ(*got, *want) << "byte " << c << " at " << at;
        }
        const std::size_t clean = kAlphabet.find(static_cast<char>(c)) == std::string_view::npos
                                      ? at / 4 * 4
                                      : changed.size();
        ASSERT_EQ(base64_decode_prefix(changed, prefix.data()), clean) << "byte " << c << " at " << at;
        const auto head = base64_decode_by_symbol(std::string_view(changed).substr(0, clean));
        ASSERT_TRUE(head);
        ASSERT_TRUE(std::equal(head->begin(), head->end(), prefix.begin())) << "byte " << c << " at " << at;
      }
    }
  }
}

TEST(Base64, DecodesIntoAGivenBuffer) {
  Bytes out(6, 0xEE);
  EXPECT_EQ(base64_decoded_size("Zm9vYmE="), 5u);
  EXPECT_FALSE(base64_decoded_size("Zm9vYmE"));
  EXPECT_TRUE(base64_decode_into("Zm9vYmE=", std::span(out).first(5)));
  EXPECT_EQ(out, (Bytes{'f', 'o', 'o', 'b', 'a', 0xEE}));
  EXPECT_FALSE(base64_decode_into("Zm9vYmE=", out));  // not the decoded size
  EXPECT_FALSE(base64_decode_into("Zm9v*mE=", std::span(out).first(5)));
}

TEST(Base64Url, NoPaddingAndUrlAlphabet) {
  const std::pair<Bytes, const char*> rows[] = {
      {{}, ""},
      {{0xfb, 0xff}, "-_8"},
      {{0xfb}, "-w"},
      {{0xff, 0xff, 0xff}, "____"},
  };
  for (const auto& [data, text] : rows) EXPECT_EQ(base64url_encode(data), text);
  EXPECT_EQ(base64_encode(Bytes{0xfb, 0xff}), "+/8=");
  EXPECT_EQ(base64url_encode(Bytes(32, 0)).size(), 43u);
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(as_bytes("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(as_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_lower(Bytes{0x00, 0xab, 0xff}), "00abff");
}

TEST(Utf8, Validation) {
  const std::pair<std::string_view, bool> rows[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91", true},  // é € 🔑
      {std::string_view("a\0b", 3), true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xc3", false},                // cut short
      {"\xc0\xaf", false},            // overlong
      {"\xe0\x80\xaf", false},        // overlong
      {"\xf0\x80\x80\xaf", false},    // overlong
      {"\xed\xa0\x80", false},        // surrogate
      {"\xf4\x90\x80\x80", false},    // above U+10FFFF
      {"\xff", false},
      {"\x80", false},                // lone continuation byte
  };
  for (const auto& [text, valid] : rows) EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(text);
}

TEST(Utf8, AppendCodePoint) {
  const std::pair<char32_t, std::string_view> rows[] = {
      {U'\0', std::string_view("\0", 1)},
      {U'A', "A"},
      {0x7f, "\x7f"},
      {0x80, "\xc2\x80"},
      {0xe9, "\xc3\xa9"},
      {0x7ff, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0x20ac, "\xe2\x82\xac"},
      {0xffff, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x1f511, "\xf0\x9f\x94\x91"},
      {0x10ffff, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& [cp, bytes] : rows) {
    std::string out = "x";
    append_utf8(out, cp);
    EXPECT_EQ(out, "x" + std::string(bytes)) << static_cast<unsigned>(cp);
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

TEST(TrimUnicodeSpace, Table) {
  const std::pair<const char*, const char*> rows[] = {
      {"", ""},
      {"  key  ", "key"},
      {"key\r\n", "key"},
      {"\t\v\fkey", "key"},
      {"\xc2\xa0key\xe3\x80\x80", "key"},            // U+00A0 and U+3000
      {"\xe2\x80\x8akey\xe2\x80\xa8", "key"},        // U+200A and U+2028
      {"a b", "a b"},                                // inner space kept
      {"   ", ""},
      {"key\xc2\xa9", "key\xc2\xa9"},                // U+00A9 is not a space
      {"\xe2\x80\x8bkey", "\xe2\x80\x8bkey"},        // U+200B is not white space
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(trim_unicode_space(in), out) << in;
}

}  // namespace
}  // namespace hl

namespace hl {
namespace {

TEST(Encoding, SplitsAtUnicodeSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_unicode_space("ok sealed-queue  device-cred\tapi-power"), (V{"ok", "sealed-queue", "device-cred", "api-power"}));
  EXPECT_EQ(split_unicode_space("  a\xC2\xA0" "b\xE2\x80\x83" "c "), (V{"a", "b", "c"}));
  EXPECT_EQ(split_unicode_space(" \t "), V{});
}

TEST(Encoding, LossyUtf8ReplacesEachMaximalInvalidPart) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"a\xE2\x82" "b", "a\xEF\xBF\xBD" "b"},            // truncated three-byte sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: each byte on its own
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.want) << c.in;
}

TEST(LastLines, KeepsTheTailAndDropsLineEnds) {
  struct Row {
    std::string_view text;
    std::size_t count;
    std::string_view tail;
  };
  const Row rows[] = {
      {"", 3, ""},
      {"a\nb\nc\n", 2, "b\nc"},
      {"a\r\nb\r\nc", 5, "a\nb\nc"},
      {"a\n\nb", 2, "\nb"},
      {"only", 1, "only"},
      {"a\nb", 0, ""},
  };
  for (const auto& [text, count, tail] : rows) EXPECT_EQ(last_lines(text, count), tail) << text;
}

}  // namespace
}  // namespace hl
