/*
 * Calls the push and fetch handlers directly, without a server, and checks replies, clipboard
 * files and the feature's item together. Helpers build a JSON payload and seal it as the phone
 * would, under a fixed key that SetUp installs as the session key. A folder stands in for the
 * system clipboard, so what a push placed can be read back byte for byte. Refused pushes are
 * checked for leaving the item unchanged, and fetches are opened again with the same key to
 * compare their plaintext.
 */
#include "clipboard/routes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "clipboard/feature.hpp"
#include "clipboard/formats.hpp"
#include "clipboard/item.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "lib/globals.hpp"
#include "lib/threads.hpp"
#include "server/sealed.hpp"

#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>  // the encoder lives in image.cpp

namespace hl {
namespace {

using server::envelope_fresh;
namespace fs = std::filesystem;

// A fixed key with bytes 1, 8, 15 and so on, so a mix-up in byte order would not go unnoticed as
// it would with equal bytes.
const Key32 kKey = [] {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::uint8_t(i * 7 + 1);
  return k;
}();

// No wait between attempts and a single open try, so cases in which the write fails end at once.
const ClipboardRetry kQuick{.attempts = 3, .wait = std::chrono::milliseconds(0), .open_tries = 1};

// Raised before each use, so the first envelope carries 1001, and not reset between tests: no two
// sealed envelopes share a number, and only one posted twice is a replay.
std::uint64_t g_seq = 1000;

// ts_offset shifts the sending time in milliseconds, negative for an older envelope. The nonce is
// the same each time, so the time and the sequence number are what set equal plaintexts apart.
Envelope seal(std::string_view plaintext, std::int64_t ts_offset = 0, const Key32& key = kKey) {
  return *seal_envelope_with(key, Nonce12{1, 2, 3}, unix_millis_now() + ts_offset, as_bytes(plaintext), ++g_seq);
}

// extra is pasted in raw after content_type and must bring its own leading comma, as in
// ,"text":"a"; otherwise the result is not valid JSON.
std::string payload(std::string_view content_type, std::string_view extra = "") {
  return R"({"type":null,"content_type":")" + std::string(content_type) + "\"" + std::string(extra) +
         R"(,"timestamp":1765000000000,"source":"phone"})";
}

// Starts each test with a session key, no clipboard folder, no current item and no recorded phone
// write. Tests that take the key away need not restore it.
class ClipboardRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(std::getenv("HOME")) / "clipboard";
    fs::remove_all(dir_);
    ::setenv("HL_CLIPBOARD_DIR", dir_.c_str(), 1);
    E2E_SESSION_KEY.set(kKey);
    feature.CLIPBOARD_ITEM.set({});
    feature.CLIPBOARD_APPLIED_AT.set(0);
  }
  // A missing file cannot be told from an empty one here: both give no bytes. Tests that care
  // about absence ask fs::exists instead.
  Bytes file(std::string_view name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::string s{std::istreambuf_iterator<char>(in), {}};
    return Bytes(s.begin(), s.end());
  }
  ClipboardFeature feature;
  fs::path dir_;
};

TEST_F(ClipboardRoutes, PostRefusals) {
  struct Case {
    const char* name;
    bool key;
    Envelope envelope;
    int status;
    std::string body;
  };
  // Differs from the session key in one bit, which is enough for the envelope not to open.
  Key32 other = kKey;
  other[0] ^= 1;
  // The envelopes are sealed while this table is built, before the loop runs. The one dated ahead
  // is therefore 5 s past the 60 s limit, so that time spent on earlier cases does not bring it
  // back inside; the one behind, 1 ms past it, only grows older.
  const Case cases[] = {
      {"no session key", false, seal(payload("text")), 409, R"({"error":"no session key","success":false})"},
      {"other key", true, seal(payload("text"), 0, other), 401, R"({"error":"unauthorized","success":false})"},
      {"not json", true, seal("nope"), 400, ""},
      {"stale ahead", true, seal(payload("text"), 65'000), 401, R"({"error":"stale","success":false})"},
      {"stale behind", true, seal(payload("text"), -60'001), 401, R"({"error":"stale","success":false})"},
      {"kind html", true, seal(payload("html", R"(,"html":"<b>x</b>")")), 500,
       R"({"error":"Failed to write clipboard: Unknown content_type: html","success":false})"},
      {"unpadded image", true, seal(payload("image", R"(,"image_base64":"QUJD")")), 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each case, since the first one removes the key and the others need it back.
    E2E_SESSION_KEY.set(c.key ? std::optional<Key32>(kKey) : std::nullopt);
    RouteReply r = post_clipboard(feature, c.envelope, kQuick);
    EXPECT_EQ(r.status, c.status) << r.body;
    // An empty body in the table means that only the status is checked.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  EXPECT_FALSE(feature.CLIPBOARD_ITEM.get().content_type);  // nothing refused changed the item
  EXPECT_EQ(feature.CLIPBOARD_APPLIED_AT.get(), 0);
}

TEST_F(ClipboardRoutes, PayloadReaderTextsReachThePhone) {
  struct Case {
    std::string plaintext;
    std::string error;
  };
  // The column is where reading stopped. The first text is 37 characters long and its missing
  // field shows only at the closing brace, hence column 37; the duplicate is seen at the end of
  // its second key, and the integer at column 17, right where the 5 stands.
  const Case cases[] = {
      {R"({"content_type":"text","timestamp":1})", "bad payload: missing field `source` at line 1 column 37"},
      {R"({"content_type":"text","source":"phone"})", "bad payload: missing field `timestamp` at line 1 column 40"},
      {R"({"content_type":"text","content_type":"image","timestamp":1,"source":"phone"})",
       "bad payload: duplicate field `content_type` at line 1 column 37"},
      {R"({"content_type":5,"timestamp":1,"source":"phone"})",
       "bad payload: invalid type: integer `5`, expected a string at line 1 column 17"},
      {"not json", "bad payload: expected ident at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plaintext);
    RouteReply r = post_clipboard(feature, seal(c.plaintext), kQuick);
    EXPECT_EQ(r.status, 400);
    // Built through the JSON library because the messages may hold quotes that need escaping.
    EXPECT_EQ(r.body, nlohmann::json({{"error", c.error}, {"success", false}}).dump());
  }
}

TEST_F(ClipboardRoutes, FreshnessBoundaryAndReplay) {
  // Sealed as 59.5 s old, which leaves 500 ms for the first post to be checked before the envelope
  // turns stale.
  Envelope edge = seal(payload("text", R"(,"text":"a")"), -60'000 + 500);  // inside the window when checked
  EXPECT_EQ(post_clipboard(feature, edge, kQuick).status, 200);
  // The very same envelope again: it was accepted a moment ago, so the refusal comes from the
  // replay check, though the reply reads "stale" as well.
  EXPECT_EQ(post_clipboard(feature, edge, kQuick), (RouteReply{401, R"({"error":"stale","success":false})"}));
  // Exactly 60,000 ms is still fresh in both directions, and one more is not.
  EXPECT_TRUE(envelope_fresh(1'000'000, 1'000'000 - 60'000));
  EXPECT_TRUE(envelope_fresh(1'000'000, 1'000'000 + 60'000));
  EXPECT_FALSE(envelope_fresh(1'000'000, 1'000'000 + 60'001));
  // The distance between these extremes does not fit in a signed 64-bit integer; the check must
  // still call them not fresh and not wrap round to a small difference.
  EXPECT_FALSE(envelope_fresh(INT64_MAX, INT64_MIN));
  EXPECT_FALSE(envelope_fresh(INT64_MIN, INT64_MAX));
}

TEST_F(ClipboardRoutes, TextLandsAsUnicodeTextAndBecomesThePhoneItem) {
  RouteReply r = post_clipboard(feature, seal(payload("text", R"(,"text":"pässwörd")")), kQuick);
  EXPECT_EQ(r, (RouteReply{200, R"({"success":true})"}));
  // The letters outside ASCII make this a real conversion: two bytes each in UTF-8, one UTF-16
  // unit in the file. The digest below is over the UTF-8 form.
  EXPECT_EQ(file("CF_UNICODETEXT"), utf16le_with_nul("pässwörd"));
  EXPECT_FALSE(fs::exists(dir_ / "HTML Format"));
  ClipboardItem item = feature.CLIPBOARD_ITEM.get();
  EXPECT_EQ(item.source, "phone");
  EXPECT_EQ(item.content_type, "text");
  EXPECT_EQ(item.hash, sha256_hex(as_bytes("pässwörd")));
  // The item keeps the phone's timestamp from the payload, while CLIPBOARD_APPLIED_AT takes the
  // PC's own clock.
  EXPECT_EQ(item.timestamp, 1765000000000);
  EXPECT_GT(feature.CLIPBOARD_APPLIED_AT.get(), 0);
}

TEST_F(ClipboardRoutes, RichTextLandsAsBothFormats) {
  EXPECT_EQ(post_clipboard(feature, seal(payload("text", R"(,"text":"hi","html":"<b>hi</b>")")), kQuick).status, 200);
  EXPECT_EQ(file("CF_UNICODETEXT"), utf16le_with_nul("hi"));
  EXPECT_EQ(to_string(file("HTML Format")), build_cf_html("<b>hi</b>"));

  // html alone: an empty plain alternative, and no digest
  EXPECT_EQ(post_clipboard(feature, seal(payload("text", R"(,"html":"<i>x</i>")")), kQuick).status, 200);
  // Two zero bytes are the UTF-16 terminator alone, so the "hi" of the first post has been
  // replaced and not left beside the new HTML.
  EXPECT_EQ(file("CF_UNICODETEXT"), (Bytes{0, 0}));
  EXPECT_FALSE(feature.CLIPBOARD_ITEM.get().hash);
}

TEST_F(ClipboardRoutes, NothingToPlaceLeavesTheClipboardAlone) {
  EXPECT_EQ(post_clipboard(feature, seal(payload("text", R"(,"text":"keep")")), kQuick).status, 200);
  // This payload has neither text nor html. It is accepted with 200 and becomes the phone's item
  // without text, yet the file written by the post before it must survive.
  EXPECT_EQ(post_clipboard(feature, seal(payload("text")), kQuick).status, 200);
  EXPECT_EQ(file("CF_UNICODETEXT"), utf16le_with_nul("keep"));
  ClipboardItem item = feature.CLIPBOARD_ITEM.get();
  EXPECT_EQ(item.source, "phone");
  EXPECT_FALSE(item.text);
}

TEST_F(ClipboardRoutes, ImageLandsAsPngAndDibV5) {
  // A picture of several parts is written ahead while it decodes; without a
  // thread for that, it is all written when placed.
  RgbaImage large{300, 400, Bytes(300 * 400 * 4)};
  // 131 * i alone would repeat every 256 bytes; adding 1 for every 977 bytes shifts the pattern,
  // so misplaced parts of the 480,000 bytes would show up in the comparison.
  for (std::size_t i = 0; i < large.pixels.size(); ++i) large.pixels[i] = std::uint8_t(i * 131 + i / 977);
  struct Case {
    const char* name;
    RgbaImage img;
    bool thread;
  };
  // The same large picture runs with and without the helper thread, and both must leave identical
  // files.
  const Case cases[] = {{"small", {1, 2, {1, 2, 3, 255, 4, 5, 6, 255}}, true},
                        {"large", large, true},
                        {"large, no thread", large, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string b64 = base64_encode(*encode_png(c.img));
    // Makes the start of the helper thread fail for this post; the call with 0, 0 right after
    // lifts that again, so that it cannot reach later code.
    if (!c.thread) refuse_thread_starts(0, 1);
    EXPECT_EQ(post_clipboard(feature, seal(payload("image", R"(,"image_base64":")" + b64 + "\"")), kQuick).status, 200);
    refuse_thread_starts(0, 0);
    EXPECT_EQ(file("PNG"), *encode_png(c.img));  // the phone's PNG, as it came
    EXPECT_EQ(file("CF_DIBV5"), build_dibv5(c.img));
    EXPECT_EQ(feature.CLIPBOARD_ITEM.get().hash, sha256_hex(file("PNG")));  // so that a capture knows it again
    // The item keeps the file as the phone sent it, so encoding it again gives the very base64 of
    // the request.
    EXPECT_EQ(base64_encode(*feature.CLIPBOARD_ITEM.get().image), b64);
    // Only the two formats and the clipboard's two bookkeeping files may remain; a leftover part
    // file would fail here by name.
    for (const auto& e : fs::directory_iterator(dir_))  // nothing written ahead is left
      EXPECT_TRUE(e.path().filename() == ".lock" || e.path().filename() == ".sequence" ||
                  e.path().filename() == "PNG" || e.path().filename() == "CF_DIBV5")
          << e.path();
  }
}

TEST_F(ClipboardRoutes, OtherImageFormatsArePlacedAsPng) {
  RgbaImage img{2, 2, {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255, 1, 2, 3, 255}};
  Bytes bmp;
  // The encoder may hand over the file in several pieces, so the callback appends each to the
  // buffer passed as its context.
  stbi_write_bmp_to_func([](void* ctx, void* data, int size) {
    auto* out = static_cast<Bytes*>(ctx);
    out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
  }, &bmp, 2, 2, 4, img.pixels.data());
  ASSERT_EQ(bmp[0], 'B');
  std::string b64 = base64_encode(bmp);
  EXPECT_EQ(post_clipboard(feature, seal(payload("image", R"(,"image_base64":")" + b64 + "\"")), kQuick).status, 200);
  Bytes png = file("PNG");
  // Fatal on purpose: the next line reads a byte that an empty or missing file would not have. 'P'
  // is the second byte of the PNG signature.
  ASSERT_GE(png.size(), 8u);
  EXPECT_EQ(png[1], 'P');
  EXPECT_EQ(decode_image(png)->pixels, img.pixels);
  EXPECT_EQ(file("CF_DIBV5"), build_dibv5(img));
  // Digest and image differ here: the digest is that of the PNG placed on the clipboard, which a
  // later capture would read, while the item's image stays the BMP.
  EXPECT_EQ(feature.CLIPBOARD_ITEM.get().hash, sha256_hex(png));
  EXPECT_EQ(*feature.CLIPBOARD_ITEM.get().image, bmp);  // the phone's own file, offered back as it came
}

TEST_F(ClipboardRoutes, TooLargeReply) {
  EXPECT_EQ(clipboard_too_large("image"), (RouteReply{413, R"({"error":"image too large","success":false})"}));
}

TEST_F(ClipboardRoutes, GetAnswers204UnlessTheItemIsNewer) {
  // Opens a 200 reply with the test's key and gives its plaintext, so a reply sealed under another
  // key could not pass.
  auto opened = [](const RouteReply& r) {
    auto env = read_record<Envelope>(r.body);
    EXPECT_TRUE(env) << r.body;
    return *open_envelope(kKey, *env);
  };
  // no item yet
  EXPECT_EQ(opened(get_clipboard(feature, std::nullopt)), R"({"content_type":null,"source":"desktop","timestamp":0})");
  EXPECT_EQ(get_clipboard(feature, 0).status, 204);
  EXPECT_EQ(get_clipboard(feature, -1).status, 200);  // no item counts as timestamp 0

  feature.CLIPBOARD_ITEM.set({.source = "phone", .content_type = "text", .text = "t", .hash = "h", .timestamp = 500});
  struct Case {
    std::optional<std::int64_t> since;
    bool key;
    int status;
  };
  // The item's timestamp is 500, so 500 and above give 204 and 499 gives 200. The last two have no
  // key: 500 still gives 204, as the comparison comes first, and only 499 gets as far as the 409.
  const Case cases[] = {
      {500, true, 204}, {501, true, 204}, {INT64_MAX, true, 204}, {499, true, 200}, {INT64_MIN, true, 200},
      {std::nullopt, true, 200}, {500, false, 204}, {499, false, 409},
  };
  for (const auto& c : cases) {
    // -42 only labels the case without since in a failure message; the handler gets the empty
    // optional.
    SCOPED_TRACE(c.since.value_or(-42));
    E2E_SESSION_KEY.set(c.key ? std::optional<Key32>(kKey) : std::nullopt);
    RouteReply r = get_clipboard(feature, c.since);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 204) {
      EXPECT_EQ(r.body, "");
    } else if (c.status == 409) {
      // Unlike the 409 of a push, this body has no "success" member.
      EXPECT_EQ(r.body, R"({"error":"no session key"})");
    } else {
      // Absent html and image are sent as null rather than left out once there is an item, and the
      // digest "h" stays on the PC.
      EXPECT_EQ(opened(r), R"({"content_type":"text","html":null,"image_base64":null,"source":"phone",)"
                           R"("text":"t","timestamp":500,"type":"clipboard_update"})");
    }
  }
}

}  // namespace
}  // namespace hl
