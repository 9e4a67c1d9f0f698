// The clipboard feature on the desktop's own clipboard: an Xvfb of the test's
// own, read and written by xclip. The phone's pushes must come back from xclip
// byte for byte; copies made with xclip must reach the phone on GET
// /clipboard; the echo and digest rules hold on owner-change notifications.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "clipboard/feature.hpp"
#include "clipboard/formats.hpp"
#include "clipboard/item.hpp"
#include "clipboard/listener.hpp"
#include "clipboard/routes.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "lib/globals.hpp"
#include "platform/clipboard.hpp"
#include "platform/testing/clipboard_display.hpp"

namespace hl {
namespace {

using namespace std::chrono_literals;

const Key32 kKey = [] {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::uint8_t(i * 5 + 3);
  return k;
}();
std::uint64_t g_seq = 5000;

platform::testing::ClipboardDisplay* g_display = nullptr;

// Captures the listener made, counted, so that a test waits for the capture
// an owner change led to rather than for a moment.
// The clipboard feature of this test; the listener thread holds it until the
// process ends.
ClipboardFeature& feature = *new ClipboardFeature();

std::mutex g_mutex;
std::condition_variable g_cv;
int g_captures = 0;  // guarded by g_mutex

int captures();

class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!platform::testing::ClipboardDisplay::tools_present()) return;
    ::setenv("NO_AT_BRIDGE", "1", 1);  // GTK's accessibility bridge: a bus this test has not
    g_display = new platform::testing::ClipboardDisplay();
    if (!g_display->ok()) return;
    // The display is opened now, before any xclip comes and goes.
    if (platform::choose_clipboard().desktop) g_display->keep_until_exit();
    E2E_SESSION_KEY.set(kKey);
    // Each capture is counted, so that a test can wait for the one after its copy.
    const ClipboardBurst counted{.capture = [] {
      read_system_clipboard(feature);
      std::lock_guard lock(g_mutex);
      ++g_captures;
      g_cv.notify_all();
    }};
    start_clipboard_listener(feature, std::make_shared<Global<AppSettings>>(AppSettings{.auto_sync_clipboard = true}),
                             counted);
  }
  void TearDown() override {
    if (g_display == nullptr) return;
    // The clipboard's owners stop (the display ends with this process). The
    // last owner's going is a change, whose capture is let finish before the
    // process ends (it reads globals that end with it).
    const int seen = captures();
    delete g_display;
    g_display = nullptr;
    std::unique_lock lock(g_mutex);
    g_cv.wait_for(lock, 5s, [&] { return g_captures > seen; });
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

int captures() {
  std::lock_guard lock(g_mutex);
  return g_captures;
}
// Waits (20 s at most) for the first capture after `seen`.
bool capture_after(int seen) {
  std::unique_lock lock(g_mutex);
  return g_cv.wait_for(lock, 20s, [&] { return g_captures > seen; });
}
// Waits (20 s at most) for the current item to satisfy `ok`.
template <class F>
bool item_becomes(F ok) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (ok(feature.CLIPBOARD_ITEM.get())) return true;
    int seen = captures();
    capture_after(seen);
  }
  return ok(feature.CLIPBOARD_ITEM.get());
}

std::string push(std::string_view extra, std::string_view content_type = "text") {
  const std::string plaintext = R"({"type":null,"content_type":")" + std::string(content_type) + "\"" +
                                std::string(extra) + R"(,"timestamp":1765000000000,"source":"phone"})";
  auto env = *seal_envelope_with(kKey, Nonce12{4, 5, 6}, unix_millis_now(), as_bytes(plaintext), ++g_seq);
  return std::to_string(post_clipboard(feature, env).status);
}

// What the phone's GET /clipboard opens to.
nlohmann::json phone_gets() {
  RouteReply r = get_clipboard(feature, std::nullopt);
  auto env = read_record<Envelope>(r.body);
  EXPECT_TRUE(env) << r.body;
  return nlohmann::json::parse(*open_envelope(kKey, *env));
}

class DesktopClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_display == nullptr || !g_display->ok()) GTEST_SKIP() << "Xvfb and xclip are needed (scripts/install-deps.sh)";
    ASSERT_TRUE(platform::choose_clipboard().desktop) << platform::choose_clipboard().why;
    feature.CLIPBOARD_APPLIED_AT.set(0);
  }
  // A copy made on the PC after the phone's last write: out of its echo window.
  void copy(const std::string& type, const std::string& bytes) {
    feature.CLIPBOARD_APPLIED_AT.set(0);
    g_display->copy(type, bytes);
  }
};

TEST_F(DesktopClipboard, SaysWhichClipboardItUses) {
  EXPECT_EQ(platform::clipboard_description(platform::choose_clipboard()), "the desktop's (X11)");
}

TEST_F(DesktopClipboard, ThePhonesPushesComeBackFromXclipByteForByte) {
  const std::string text = "pässwörd\nline two\r\n\ttab 🚢";
  ASSERT_EQ(push(R"(,"text":)" + nlohmann::json(text).dump()), "200");
  EXPECT_EQ(g_display->paste("UTF8_STRING"), text);
  EXPECT_EQ(g_display->paste("text/plain;charset=utf-8"), text);
  // The text format ends at its first NUL, on the desktop as in the folder.
  ASSERT_EQ(push(R"(,"text":"kept\u0000cut")"), "200");
  EXPECT_EQ(g_display->paste("UTF8_STRING"), "kept");

  const std::string html = " <p>a <b>bold</b>\r\n word</p> ";
  ASSERT_EQ(push(R"(,"text":"a bold word","html":)" + nlohmann::json(html).dump()), "200");
  EXPECT_EQ(g_display->paste("text/html"), html);
  EXPECT_EQ(g_display->paste("UTF8_STRING"), "a bold word");

  RgbaImage img{3, 2, {1, 2, 3, 255, 4, 5, 6, 128, 7, 8, 9, 0, 10, 11, 12, 255, 13, 14, 15, 255, 16, 17, 18, 255}};
  const Bytes png = *encode_png(img);
  ASSERT_EQ(push(R"(,"image_base64":")" + base64_encode(png) + "\"", "image"), "200");
  EXPECT_EQ(g_display->paste("image/png"), to_string(png));
  auto bmp = g_display->paste("image/bmp");
  ASSERT_TRUE(bmp);
  ASSERT_GT(bmp->size(), 14u);
  EXPECT_EQ(bmp->substr(0, 2), "BM");
  auto from_bmp = decode_image(as_bytes(*bmp));  // a BMP file any program reads
  ASSERT_TRUE(from_bmp) << from_bmp.error();
  EXPECT_EQ(image_digest(*from_bmp), image_digest(img));
}

TEST_F(DesktopClipboard, CopiesMadeWithXclipReachThePhone) {
  copy("UTF8_STRING", "copied on the pc ✓");
  ASSERT_TRUE(item_becomes([](const ClipboardItem& i) { return i.text == "copied on the pc ✓"; }));
  nlohmann::json got = phone_gets();
  EXPECT_EQ(got["source"], "desktop");
  EXPECT_EQ(got["content_type"], "text");
  EXPECT_EQ(got["text"], "copied on the pc ✓");

  feature.CLIPBOARD_APPLIED_AT.set(0);
  g_display->copy_text_and_html("bold words", "<meta charset='utf-8'><b>bold</b> words");
  ASSERT_TRUE(item_becomes([](const ClipboardItem& i) { return i.text == "bold words"; }));
  got = phone_gets();
  EXPECT_EQ(got["html"], "<meta charset='utf-8'><b>bold</b> words");

  RgbaImage img{2, 2, {200, 0, 0, 255, 0, 200, 0, 255, 0, 0, 200, 255, 9, 9, 9, 255}};
  const Bytes png = *encode_png(img);
  copy("image/png", to_string(png));
  ASSERT_TRUE(item_becomes([&](const ClipboardItem& i) { return i.hash == sha256_hex(png); }));
  got = phone_gets();
  EXPECT_EQ(got["content_type"], "image");
  auto sent = decode_image(*base64_decode(got["image_base64"].get<std::string>()));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->pixels, img.pixels);
}

// A copy made just after the phone's push, inside the quiet time that keeps
// the push from coming back, is read when that time is over.
TEST_F(DesktopClipboard, ACopyJustAfterAPhonePushReachesThePhone) {
  ASSERT_EQ(push(R"(,"text":"pushed by the phone")"), "200");
  std::this_thread::sleep_for(500ms);
  g_display->copy("UTF8_STRING", "copied half a second later");
  ASSERT_TRUE(item_becomes([](const ClipboardItem& i) { return i.text == "copied half a second later"; }));
  EXPECT_EQ(phone_gets()["source"], "desktop");
}

// A picture of more than a few hundred KiB goes over the display in INCR
// steps, also from this program to itself: the phone's own large picture is read back
// whole after the quiet time, known by its digest, and not offered back.
TEST_F(DesktopClipboard, ThePhonesLargePictureIsReadBackInStepsAndNotOfferedBack) {
  RgbaImage img{512, 512, Bytes(std::size_t{512} * 512 * 4)};
  std::minstd_rand noise(7);  // pixels that do not compress
  for (auto& b : img.pixels) b = static_cast<std::uint8_t>(noise() >> 7);
  const Bytes png = *encode_png(img);
  ASSERT_GT(png.size(), std::size_t{256} << 10);  // GTK sends more than 256 KiB in steps
  const int seen = captures();
  ASSERT_EQ(push(R"(,"image_base64":")" + base64_encode(png) + "\"", "image"), "200");
  ASSERT_TRUE(capture_after(seen));
  EXPECT_EQ(feature.CLIPBOARD_ITEM.get().source, "phone");
  EXPECT_EQ(feature.CLIPBOARD_ITEM.get().hash, sha256_hex(png));
  EXPECT_EQ(g_display->paste("image/png"), to_string(png));
  // What the capture read was the whole picture: with another digest on the
  // current item, the same read takes it for a new copy.
  feature.CLIPBOARD_ITEM.update([](ClipboardItem& i) { i.hash = "another"; });
  read_system_clipboard(feature);
  const ClipboardItem item = feature.CLIPBOARD_ITEM.get();
  EXPECT_EQ(item.source, "desktop");
  ASSERT_TRUE(item.image);
  EXPECT_EQ(*item.image, png);
}

TEST_F(DesktopClipboard, EchoAndDigestRulesHoldAndAnotherOwnerIsAChange) {
  // The phone's own push: our taking the selection is a change like any other,
  // and the capture it leads to finds the phone's write within 1.5 s.
  int seen = captures();
  ASSERT_EQ(push(R"(,"text":"from the phone")"), "200");
  ASSERT_TRUE(capture_after(seen));
  EXPECT_EQ(feature.CLIPBOARD_ITEM.get().source, "phone");

  // Another program takes the selection: seen and captured.
  copy("UTF8_STRING", "the same words");
  ASSERT_TRUE(item_becomes([](const ClipboardItem& i) { return i.text == "the same words"; }));
  feature.CLIPBOARD_ITEM.update([](ClipboardItem& i) { i.timestamp = 7; });

  // The same content copied again by yet another owner: a change, but the
  // digest is the current item's, so nothing new for the phone.
  seen = captures();
  copy("UTF8_STRING", "the same words");
  ASSERT_TRUE(capture_after(seen));
  EXPECT_EQ(feature.CLIPBOARD_ITEM.get().timestamp, 7);

  copy("UTF8_STRING", "other words");
  ASSERT_TRUE(item_becomes([](const ClipboardItem& i) { return i.text == "other words"; }));
  EXPECT_GT(platform::clipboard_sequence_number(), 3u);
}

}  // namespace
}  // namespace hl
