/*
 * Runs the PC-side capture against a folder that stands in for the system clipboard, one file per
 * format, and checks which item it stores in the feature. A test writes format files as another
 * program's copy would, calls read_system_clipboard on its own thread, then looks at
 * CLIPBOARD_ITEM. CLIPBOARD_APPLIED_AT decides whether that call first waits out a recent phone
 * write. The last test leaves the folder aside and drives on_clipboard_update with a counting
 * capture, to pin how notifications are merged.
 */
#include "clipboard/listener.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "clipboard/feature.hpp"
#include "clipboard/formats.hpp"
#include "clipboard/item.hpp"
#include "core/encoding.hpp"
#include "lib/globals.hpp"
#include "platform/clipboard.hpp"

namespace hl {
namespace {
namespace fs = std::filesystem;

// Fixture with an empty clipboard folder, sync switched on, no current item and no recent phone
// write. Its members are public because the arrange functions of one test get the fixture as a
// plain reference and reach into it.
class ClipboardCapture : public ::testing::Test {
 public:
  // Also called by hand inside a test to start a case afresh, so it must fully reset the folder
  // and all three feature values rather than rely on a new fixture object.
  void SetUp() override {
    dir_ = fs::path(std::getenv("HOME")) / "capture";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("HL_CLIPBOARD_DIR", dir_.c_str(), 1);
    // The feature gets the same shared settings object that settings_ points to, so a later
    // settings_->update is seen by the capture without setting CLIPBOARD_SETTINGS again.
    settings_ = std::make_shared<Global<AppSettings>>(AppSettings{.auto_sync_clipboard = true});
    feature.CLIPBOARD_SETTINGS.set(settings_);
    feature.CLIPBOARD_ITEM.set({});
    // Zero puts the last phone write far in the past, so a capture reads at once instead of
    // waiting out the quiet time.
    feature.CLIPBOARD_APPLIED_AT.set(0);
  }
  // Copies "on the PC": what another program does, straight into the folder.
  void copy(std::string_view format, ByteView bytes) {
    // The file name is the format name. Opening it truncates, so a second copy of one format
    // replaces the first, while files of other formats stay until clear() or SetUp removes them.
    std::ofstream(dir_ / format, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // The text format is stored as UTF-16LE with a closing NUL, so even an empty string leaves a
  // file, which differs from having no text on the clipboard.
  void copy_text(std::string_view text) { copy(platform::kFormatUnicodeText, utf16le_with_nul(text)); }
  // Removes just the four format files and leaves the folder in place; fs::remove on a file that
  // is absent is no error.
  void clear() {
    for (auto f : {platform::kFormatUnicodeText, platform::kFormatHtml, platform::kFormatPng, platform::kFormatDibV5})
      fs::remove(dir_ / f);
  }
  ClipboardFeature feature;
  fs::path dir_;
  SharedSettings settings_;
};

TEST_F(ClipboardCapture, TextBecomesTheDesktopItemOnce) {
  copy_text("hello");
  read_system_clipboard(feature);
  ClipboardItem first = feature.CLIPBOARD_ITEM.get();
  EXPECT_EQ(first.source, "desktop");
  EXPECT_EQ(first.content_type, "text");
  EXPECT_EQ(first.text, "hello");
  EXPECT_FALSE(first.html);
  EXPECT_FALSE(first.image);
  // The digest is taken over the UTF-8 text, not over the UTF-16 bytes in the clipboard file.
  // Phone items use the same form, which is what makes the two comparable.
  EXPECT_EQ(first.hash, sha256_hex(as_bytes("hello")));
  EXPECT_GT(first.timestamp, 0);

  // The 7 is a marker: a second capture would store a new item with its own timestamp, so finding
  // 7 afterwards proves that the equal content was skipped.
  feature.CLIPBOARD_ITEM.update([](ClipboardItem& i) { i.timestamp = 7; });
  read_system_clipboard(feature);  // same content: not captured again
  EXPECT_EQ(feature.CLIPBOARD_ITEM.get().timestamp, 7);
}

// A copy of plain text is the usual case: no line says it has no HTML, at
// start or later, so the console is not one line longer per copy.
TEST_F(ClipboardCapture, APlainTextCopySaysNothingOfHtml) {
  copy_text("left by the last session");
  testing::internal::CaptureStdout();
  read_system_clipboard_at_start(feature);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(feature.CLIPBOARD_ITEM.get().text, "left by the last session");
  EXPECT_EQ(out.find("[html]"), std::string::npos) << out;

  copy_text("copied now");
  testing::internal::CaptureStdout();
  read_system_clipboard(feature);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(feature.CLIPBOARD_ITEM.get().text, "copied now");
  EXPECT_EQ(out.find("[html]"), std::string::npos) << out;
}

TEST_F(ClipboardCapture, SkipsWhatMustNotGoToThePhone) {
  struct Case {
    const char* name;
    std::function<void(ClipboardCapture&)> arrange;
  };
  // The first two cases hold text that would otherwise be captured, so the settings alone stop it.
  // The URI cases are refused for their content, and the last three offer nothing that can be
  // sent.
  const Case cases[] = {
      {"sync off", [](ClipboardCapture& t) { t.copy_text("x"); t.settings_->update([](AppSettings& s) { s.auto_sync_clipboard = false; }); }},
      {"no settings", [](ClipboardCapture& t) { t.copy_text("x"); t.feature.CLIPBOARD_SETTINGS.set(nullptr); }},
      {"file uri", [](ClipboardCapture& t) { t.copy_text("file:///home/u/a.txt"); }},
      {"content uri", [](ClipboardCapture& t) { t.copy_text("content://media/1"); }},
      {"empty clipboard", [](ClipboardCapture&) {}},
      {"empty text, no image", [](ClipboardCapture& t) { t.copy_text(""); }},
      {"broken image", [](ClipboardCapture& t) { t.copy(platform::kFormatPng, as_bytes("not png")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes the settings or the folder; without this reset the "sync off" case would
    // make the ones after it pass for the wrong reason.
    SetUp();
    c.arrange(*this);
    read_system_clipboard(feature);
    // SetUp emptied the item, so a content_type still unset means that nothing was stored.
    EXPECT_FALSE(feature.CLIPBOARD_ITEM.get().content_type);
  }
}

TEST_F(ClipboardCapture, PhoneItemIsNotOfferedBackLaterEither) {
  copy_text("from phone");
  feature.CLIPBOARD_ITEM.set({.source = "phone", .content_type = "text", .text = "from phone",
                      .hash = sha256_hex(as_bytes("from phone")), .timestamp = 5});
  // Ten seconds is well past the 1.5 s quiet time, so the read happens at once and the matching
  // digest alone must keep the phone's item from turning into a desktop one.
  feature.CLIPBOARD_APPLIED_AT.set(unix_millis_now() - 10'000);  // the quiet time is over
  read_system_clipboard(feature);
  EXPECT_EQ(feature.CLIPBOARD_ITEM.get().source, "phone");
}

// The quiet time after a phone write is waited out, not lost: the phone's own
// item is then known by its digest, and the user's copy made meanwhile goes.
TEST_F(ClipboardCapture, AChangeDuringTheQuietTimeIsReadWhenItEnds) {
  const ClipboardItem phones{.source = "phone", .content_type = "text", .text = "from phone",
                             .hash = sha256_hex(as_bytes("from phone")), .timestamp = 5};
  struct Case {
    const char* on_clipboard;
    const char* source_after;
  };
  // Both rounds start from the phone's item. In the first the clipboard still holds that text, so
  // the digests match and the source stays "phone"; in the second the text differs and a desktop
  // item replaces it.
  for (const Case& c : {Case{"from phone", "phone"}, Case{"copied meanwhile", "desktop"}}) {
    SCOPED_TRACE(c.on_clipboard);
    copy_text(c.on_clipboard);
    feature.CLIPBOARD_ITEM.set(phones);
    // The write is dated 500 ms back, so with a quiet time of 1.5 s the call below blocks for
    // about one second more.
    const std::int64_t wrote_at = unix_millis_now() - 500;
    feature.CLIPBOARD_APPLIED_AT.set(wrote_at);
    read_system_clipboard(feature);
    // Measured from the write, not from the call: returning earlier would mean the clipboard was
    // read inside the quiet time.
    EXPECT_GE(unix_millis_now(), wrote_at + kPhoneWriteQuietMs);
    EXPECT_EQ(feature.CLIPBOARD_ITEM.get().source, c.source_after);
  }
  EXPECT_EQ(feature.CLIPBOARD_ITEM.get().text, "copied meanwhile");
}

TEST_F(ClipboardCapture, RichTextTakesTheFragment) {
  copy_text("bold");
  // The clipboard format wraps the fragment in a larger block; the item must hold the bare
  // fragment again, without that wrapping.
  std::string block = build_cf_html("<b>bold</b>");
  copy(platform::kFormatHtml, as_bytes(block));
  read_system_clipboard(feature);
  EXPECT_EQ(feature.CLIPBOARD_ITEM.get().html, "<b>bold</b>");
}

TEST_F(ClipboardCapture, ImagesFromPngOrDibBecomePng) {
  // Two pixels of four bytes each, the second with an alpha of 4, so a conversion that lost or
  // forced the alpha would show in the pixel comparison.
  RgbaImage img{2, 1, {9, 8, 7, 255, 1, 2, 3, 4}};
  const Bytes offered = *encode_png(img);
  for (bool as_png : {true, false}) {
    SCOPED_TRACE(as_png);
    // The PNG of the first round must be gone before the DIB round, or the capture could take it
    // and the bitmap path would go untested. The item is emptied too, so that equal content is not
    // skipped.
    clear();
    feature.CLIPBOARD_ITEM.set({});
    if (as_png) {
      copy(platform::kFormatPng, offered);
    } else {
      copy(platform::kFormatDibV5, build_dibv5(img));
    }
    read_system_clipboard(feature);
    ClipboardItem item = feature.CLIPBOARD_ITEM.get();
    ASSERT_EQ(item.content_type, "image");
    EXPECT_FALSE(item.text);
    ASSERT_TRUE(item.image);
    if (as_png) {
      EXPECT_EQ(*item.image, offered);  // sent as it was offered, not made again
    }
    EXPECT_EQ(item.hash, sha256_hex(*item.image));
    // A PNG made from a bitmap may differ in its bytes from another encoding of the same picture,
    // so both rounds are compared by decoded pixels.
    EXPECT_EQ(decode_image(*item.image)->pixels, img.pixels);
  }
}

// A PNG goes to the phone undecoded, so what is checked is what can be known
// without decoding; one too large for the phone is refused with a line.
TEST_F(ClipboardCapture, APngIsCheckedAndHeldToWhatThePhoneTakes) {
  const Bytes good = *encode_png(RgbaImage{1, 1, {1, 2, 3, 4}});
  // Lacks just its last byte, so the header and pixel data are intact and only a check that
  // reaches the end of the file can notice.
  Bytes cut(good.begin(), good.end() - 1);
  Bytes huge_header = good;
  // Byte 16 is the top byte of the width: 8 bytes of signature, 4 of chunk length and 4 of chunk
  // type come before it. The width of 1 becomes 0x7f000001.
  huge_header[16] = 0x7f;  // width 2^30 and more
  // One byte over the limit and starting like a real PNG, so it is a test of the size and its
  // message.
  Bytes too_large(kOfferedImageMax + 1, 0);
  std::copy(good.begin(), good.end(), too_large.begin());
  struct Case {
    const char* name;
    const Bytes* file;
    bool offered;
    bool line;
  };
  const Case cases[] = {
      {"a whole PNG", &good, true, false},
      {"cut short", &cut, false, false},
      {"too many pixels", &huge_header, false, false},
      {"more than the phone takes", &too_large, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    feature.CLIPBOARD_ITEM.set({});
    copy(platform::kFormatPng, *c.file);
    testing::internal::CaptureStderr();
    read_system_clipboard(feature);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(feature.CLIPBOARD_ITEM.get().content_type.has_value(), c.offered);
    // Compares presence with c.line, so the cases that expect no line also fail if the message
    // appears.
    EXPECT_EQ(err.find("bytes, more than the " + std::to_string(kOfferedImageMax) + " the phone can take") !=
                  std::string::npos,
              c.line)
        << err;
  }
}

// The capture runs on another thread and shares m, cv and captures with the test by reference, so
// the count is read and changed under the mutex.
TEST(ClipboardListener, ABurstOfNotificationsIsOneCapture) {
  ClipboardFeature feature;
  std::mutex m;
  std::condition_variable cv;
  int captures = 0;
  // A long quiet time so that the five notifications surely fall inside it.
  const ClipboardBurst burst{.capture =
                                 [&] {
                                   std::lock_guard lock(m);
                                   ++captures;
                                   cv.notify_all();
                                 },
                             .debounce = std::chrono::milliseconds(300)};
  for (int i = 0; i < 5; ++i) on_clipboard_update(feature, burst);
  {
    std::unique_lock lock(m);
    // The time limit turns a capture that never comes into a failure instead of a hang; the
    // predicate covers a capture that ran before the wait began.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return captures > 0; }));
  }
  // The flag must already be down once the capture has run. Were it still set, a notification
  // arriving now would be taken for part of the old burst and its copy missed.
  EXPECT_FALSE(feature.CLIPBOARD_CHANGE_PENDING.load());
  on_clipboard_update(feature, burst);  // a later notification starts a new capture
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return captures > 1; }));
    // One for the five notifications and one for the sixth; a burst that led to more than one
    // capture would push the count past 2.
    EXPECT_EQ(captures, 2);
  }
}

}  // namespace
}  // namespace hl
