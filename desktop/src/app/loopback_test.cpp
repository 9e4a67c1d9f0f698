// PC control and the clipboard through the real LAN server on 127.0.0.1: the
// route table, the session filter and the handlers, with the phone's sealed
// requests sent over a socket.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lib/app_state.hpp"
#include "clipboard/formats.hpp"
#include "clipboard/item.hpp"
#include "clipboard/listener.hpp"
#include "app/features.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "lib/globals.hpp"
#include "platform/clipboard.hpp"
#include "platform/power.hpp"
#include "server/lan_server.hpp"
#include "testing/loopback_http.hpp"

namespace hl {
namespace {
namespace fs = std::filesystem;

// Sent by http() as x-device-uuid and set by SetUp as the session's phone_uuid; the two must agree
// for a request to come from the paired phone.
constexpr const char* kPhone = "PHONE-LOOP";

// A fixed key of falling bytes, 200, 199, 198 and so on. SetUp hands the same one to the server as
// E2E_SESSION_KEY, so each side can open what the other seals.
const Key32 kKey = [] {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::uint8_t(200 - i);
  return k;
}();

// A status of -1 means that no response came back at all, which no expected status matches.
struct Reply {
  int status = -1;
  std::string body;
};

// Each call is one request on a connection of its own. Lines in extra_headers must end with \r\n
// themselves, as they are put straight before the blank line.
Reply http(std::uint16_t port, const std::string& method, const std::string& path, const std::string& body,
           const std::string& extra_headers = "") {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nx-device-uuid: " +
                    kPhone + "\r\n" + extra_headers;
  // Without a body no length is announced, which leaves a test free to give a Content-Length of
  // its own.
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  auto raw = test_support::loopback_http(port, req);
  if (!raw) return {};
  return {test_support::http_status(*raw), test_support::http_body(*raw)};
}

// Shared by all tests and not reset in SetUp: the server lives as long as the suite, so a later
// test must not reuse a sequence number it has already seen.
std::uint64_t g_seq = 50;

// Seals a request as the phone would. The nonce takes the counter before it is raised and the
// envelope the value after, so the first call uses nonce byte 50 and sequence 51. A negative
// ts_offset makes the envelope look older.
std::string sealed(std::string_view plaintext, std::int64_t ts_offset = 0) {
  Nonce12 nonce{};
  nonce[11] = static_cast<std::uint8_t>(g_seq);
  return write_compact(*seal_envelope_with(kKey, nonce, unix_millis_now() + ts_offset, as_bytes(plaintext), ++g_seq));
}

// The fields are spliced in as raw JSON members with a comma on either side, so they must not be
// empty and their text must be escaped already.
std::string clip(std::string_view content_type, std::string_view fields) {
  return R"({"content_type":")" + std::string(content_type) + "\"," + std::string(fields) +
         R"(,"timestamp":)" + std::to_string(unix_millis_now()) + R"(,"source":"phone"})";
}

// One server and one set of features serve the whole suite; SetUp puts the session, the key, the
// clipboard folder and the action journal back to a known state before each test.
class Loopback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Has to come before the register_routes call below, since it registers the routes over the
    // program's own Features.
    app::register_features();
    // The routes over features of the test's own, whose clipboard it reads.
    features_ = new app::Features();
    server::register_routes(app::lan_routes(*features_));
    server::LanServerConfig config;  // built step by step: GCC 12 at -O3 misreads the nested designated form
    hl::set_this_pc_uuid("PC-LOOP");
    config.bind_address = "127.0.0.1";
    auto s = server::start_lan_server(config);
    ASSERT_TRUE(s) << s.error();
    // The static pointer owns the server from here until TearDownTestSuite stops and deletes it.
    lan_ = std::move(*s).release();
  }
  static void TearDownTestSuite() {
    lan_->stop();
    delete lan_;
  }
  void SetUp() override {
    dir_ = fs::path(std::getenv("HOME")) / "loop-clipboard";
    fs::remove_all(dir_);
    ::setenv("HL_CLIPBOARD_DIR", dir_.c_str(), 1);
    // Tests read the journal from its start, so lines of an earlier test must be gone.
    fs::remove(platform::host_actions_log_path());
    SIGNED_OUT.set(false);
    // The signed-in user and the user of the pairing are the same, user-loop.
    AUTH_SESSION.set(AuthSession{"jwt", "user-loop"});
    CURRENT_SESSION.set(PairingSession{.user_id = "user-loop", .user_email = "loop@example.com",
                                       .phone_uuid = kPhone, .pc_uuid = "PC-LOOP"});
    E2E_SESSION_KEY.set(kKey);
    features_->clipboard.CLIPBOARD_ITEM.set({});
    features_->clipboard.CLIPBOARD_APPLIED_AT.set(0);
  }
  std::uint16_t port() const { return lan_->port(); }
  // Reads one clipboard format, kept as a file of that name. A missing file gives empty bytes, so
  // a comparison fails instead of throwing.
  Bytes file(std::string_view name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::string s{std::istreambuf_iterator<char>(in), {}};
    return Bytes(s.begin(), s.end());
  }
  static server::LanServer* lan_;
  static app::Features* features_;  // kept until the process ends, as the program's are
  fs::path dir_;
};
server::LanServer* Loopback::lan_ = nullptr;
app::Features* Loopback::features_ = nullptr;

TEST_F(Loopback, LockReachesTheActionJournal) {
  Reply r = http(port(), "POST", "/command/lock", sealed(R"({"cmd":"lock"})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"error":null,"success":true})");
  std::ifstream in(platform::host_actions_log_path());
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_TRUE(line.ends_with(" lock")) << line;
}

TEST_F(Loopback, StaleAndReplayedCommandsAreRefused) {
  // Sealed once and sent twice, byte for byte; calling sealed() again would give a new sequence
  // number and no replay.
  const std::string once = sealed(R"({"cmd":"volume_up"})");
  EXPECT_EQ(http(port(), "POST", "/command/volume_up", once).status, 200);
  Reply again = http(port(), "POST", "/command/volume_up", once);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, R"({"error":"replay","success":false})");
  // A fresh sequence number with a time two minutes back, so age is the reason for the refusal.
  Reply stale = http(port(), "POST", "/command/lock", sealed(R"({"cmd":"lock"})", -120'000));
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(stale.body, R"({"error":"stale","success":false})");
  // One key press, from the first envelope; the refused ones did nothing.
  std::ifstream in(platform::host_actions_log_path());
  std::string journal{std::istreambuf_iterator<char>(in), {}};
  // Drops the text up to the first space and compares all the rest, so a second journal line would
  // fail. An empty journal fails too: npos + 1 is 0, which substr accepts.
  EXPECT_EQ(journal.substr(journal.find(' ') + 1), "key 0xAF\n");
}

TEST_F(Loopback, PushedItemsLandInTheirFormatsAndAreNotOfferedBack) {
  // The feature reads its settings through this shared object. It is taken away again at the end,
  // because features_ outlives the test.
  auto settings = std::make_shared<Global<AppSettings>>(AppSettings{.auto_sync_clipboard = true});
  features_->clipboard.CLIPBOARD_SETTINGS.set(settings);

  EXPECT_EQ(http(port(), "POST", "/clipboard", sealed(clip("text", R"("text":"secret")"))).status, 200);
  EXPECT_EQ(file("CF_UNICODETEXT"), utf16le_with_nul("secret"));

  EXPECT_EQ(http(port(), "POST", "/clipboard", sealed(clip("text", R"("text":"b","html":"<b>b</b>")"))).status, 200);
  EXPECT_EQ(to_string(file("HTML Format")), build_cf_html("<b>b</b>"));

  RgbaImage img{2, 1, {1, 2, 3, 255, 4, 5, 6, 255}};
  Bytes png = *encode_png(img);
  EXPECT_EQ(http(port(), "POST", "/clipboard", sealed(clip("image", R"("image_base64":")" + base64_encode(png) + "\""))).status, 200);
  // The PNG is compared by its decoded pixels, so the stored file may be encoded differently from
  // the one sent.
  EXPECT_EQ(decode_image(file("PNG"))->pixels, img.pixels);
  EXPECT_EQ(file("CF_DIBV5"), build_dibv5(img));
  // The text of the pushes before is gone: a new item replaces the formats of the old one.
  EXPECT_FALSE(fs::exists(dir_ / "CF_UNICODETEXT"));

  // A capture after the quiet time finds the phone's own image: not a desktop item.
  features_->clipboard.CLIPBOARD_APPLIED_AT.set(unix_millis_now() - 10'000);
  read_system_clipboard(features_->clipboard);
  EXPECT_EQ(features_->clipboard.CLIPBOARD_ITEM.get().source, "phone");
  features_->clipboard.CLIPBOARD_SETTINGS.set(nullptr);
}

TEST_F(Loopback, TextCopiedOnThePcIsFetchedSealed) {
  auto settings = std::make_shared<Global<AppSettings>>(AppSettings{.auto_sync_clipboard = true});
  features_->clipboard.CLIPBOARD_SETTINGS.set(settings);
  fs::create_directories(dir_);
  Bytes text = utf16le_with_nul("copied on the pc");
  // Stands in for a copy made on the PC: the format's file is written directly, then the capture
  // below picks it up.
  std::ofstream(dir_ / "CF_UNICODETEXT", std::ios::binary).write(reinterpret_cast<const char*>(text.data()), text.size());
  read_system_clipboard(features_->clipboard);

  Reply r = http(port(), "GET", "/clipboard", "");
  ASSERT_EQ(r.status, 200) << r.body;
  auto env = read_record<Envelope>(r.body);
  ASSERT_TRUE(env) << r.body;
  auto plain = open_envelope(kKey, *env);
  ASSERT_TRUE(plain);
  auto item = nlohmann::json::parse(*plain);
  EXPECT_EQ(item["text"], "copied on the pc");
  EXPECT_EQ(item["source"], "desktop");
  EXPECT_EQ(item["type"], "clipboard_update");

  // An item exactly as old as the given time is not sent again, hence 204 with no content.
  const std::string since = "x-clip-since: " + std::to_string(item["timestamp"].get<std::int64_t>()) + "\r\n";
  EXPECT_EQ(http(port(), "GET", "/clipboard", "", since).status, 204);
  features_->clipboard.CLIPBOARD_SETTINGS.set(nullptr);
}

TEST_F(Loopback, PhoneSizedPushesPassAndOversizedBodiesAre413) {
  // A photo's worth of base64: well over the HTTP parser's default limit.
  const std::string big(3'000'000, 'x');
  EXPECT_EQ(http(port(), "POST", "/clipboard", sealed(clip("text", R"("text":")" + big + "\""))).status, 200);
  // Two bytes for each of the 3,000,000 characters and two for the closing NUL, 6,000,002 in all.
  EXPECT_EQ(file("CF_UNICODETEXT").size(), 2 * big.size() + 2);
  // Refused on the announced length alone, before any of the body is read.
  Reply r = http(port(), "POST", "/clipboard", "", "Content-Length: 100000000\r\n");
  EXPECT_EQ(r.status, 413);
}

}  // namespace
}  // namespace hl
