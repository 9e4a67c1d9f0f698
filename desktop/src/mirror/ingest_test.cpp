/*
 * Drives whole ingest connections through handle_mirror_connection and checks the bytes written
 * back, the console text, the items published to viewers and the session state. Most tests use a
 * FakeConnection, either run to its end on the test's thread or served on a thread of its own
 * while the test sends frames and moves the fixture's clock. With a live connection the order
 * matters: a test waits until the ingest has taken its input before it changes the clock, the
 * session or the connection. The log test instead sends real loopback sockets through the LAN
 * server.
 */
#include "mirror/ingest.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "logging/log.hpp"
#include "mirror/session.hpp"
#include "mirror/viewer.hpp"
#include "pairing_session/phone_presence.hpp"
#include "server/lan_server.hpp"
#include "testing/files.hpp"

#include "core/json.hpp"
#include "mirror/frames.hpp"
#include "mirror/testing/test_support.hpp"

namespace hl::mirror {
namespace {

using namespace std::chrono_literals;
using server::testing::stdout_of;
using testing::eventually;
using testing::FakeConnection;
using testing::frame;

// Kept as std::string so that a test can write kReady + kStop for everything a stopped connection
// received.
const std::string kReady(kReplyReady);
const std::string kStop(kStopCommand);

// Every item published to the viewers, as (binary?, bytes).
std::vector<std::pair<bool, std::string>> drain(BroadcastChannel<MirrorFrame>::Receiver& r) {
  // Takes what is waiting and does not wait for more, so the frames must have been handled before
  // the call. It also empties the receiver: a second call shows just what came after the first.
  std::vector<std::pair<bool, std::string>> out;
  while (auto f = r.try_recv()) {
    if (auto* v = std::get_if<MirrorFrame::Video>(&f->item)) out.emplace_back(true, to_string(*v->bytes));
    else out.emplace_back(false, std::get<MirrorFrame::Text>(f->item).json);
  }
  return out;
}

// Offers two ways to serve a connection: run, for input known in advance, and Live, for tests that
// act while the stream is open.
class MirrorIngestTest : public testing::MirrorFixture {
 protected:
  // The phone sends `input` and closes; the ingest runs to its end here.
  struct Outcome {
    std::string written;
    std::string printed;
    // True for a refused phone or a read error as well; it is false when the ready reply could not
    // be written.
    bool ok;
  };
  // Pass false for close_after where the ingest must end by itself, as after an overlong line or a
  // desync. The end of the stream then cannot be what stopped it.
  Outcome run(const std::string& input, bool close_after = true) {
    FakeConnection conn;
    conn.send(input);
    if (close_after) conn.finish();
    Outcome o{};
    o.printed = stdout_of([&] { o.ok = handle_mirror_connection(mirror, conn, kPc).has_value(); });
    o.written = conn.written();
    return o;
  }

  // A connection served on a thread of its own, as the listener serves it.
  struct Live {
    // Shared with the thread's lambda, which keeps its own reference for as long as the handler
    // runs.
    std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
    // Declared after conn, so it is joined before this reference goes. The handler looks at no
    // stop token; the finish() in the destructor is what lets that join return.
    std::jthread thread;
    ~Live() { conn->finish(); }  // a failed test does not leave the thread waiting
  };
  // `first` may be just the start of a line, which leaves the handler waiting for the rest.
  std::unique_ptr<Live> open_connection(const std::string& first) {
    auto live = std::make_unique<Live>();
    live->conn->send(first);
    live->thread = std::jthread([this, c = live->conn] { (void)handle_mirror_connection(mirror, *c, kPc); });
    return live;
  }
  // An empty name leaves device_name out of the line, and admit falls back to the name in the
  // pairing.
  std::unique_ptr<Live> streaming(const std::string& device_name = "") {
    auto live = open_connection(auth_line(kPhone, device_name.empty() ? std::nullopt : std::optional(device_name)));
    // The ready reply is written before the session is started, so seeing it does not prove that a
    // session exists. The handler reads on only after the session is started and listed, hence the
    // drained() check below.
    EXPECT_TRUE(live->conn->wait_written(kReady.size()));
    EXPECT_EQ(live->conn->written(), kReady);
    EXPECT_TRUE(live->conn->drained()) << "the session is made before the first frame is read";
    return live;
  }
};

TEST_F(MirrorIngestTest, AuthenticationRepliesAndRefusalOrder) {
  // A genuine token, but for another request: it gets past the format and time checks and is
  // refused for its claim.
  const std::string lan_token = token(claim("GET", "/health"));
  struct Case {
    std::string name;
    // Empty where a case needs no preparation. It runs after the sign-out flag is cleared, so it
    // may set that flag.
    std::function<void()> arrange;
    // A function rather than a string, so that most tokens are made when their case runs and not
    // when the table is built.
    std::function<std::string()> line;
    std::string_view reply;
    // The exact standard output; an empty string demands that the refusal prints nothing.
    std::string printed;
  };
  auto json_line = [](nlohmann::json j) { return j.dump() + "\n"; };
  // The restores of a lost pairing the check asks for (device id, PC id).
  std::vector<std::pair<std::string, std::string>> restores;
  // Replaces the restore hook with one that records its arguments and finds nothing. It stays in
  // place for the cases after it, so a restore asked for by the accepted line would be recorded
  // too.
  auto note_restores = [&] {
    server::update_server_deps([&](server::ServerDeps& d) {
      d.restore_pairing = [&](const std::string& device, const std::string& pc) {
        restores.emplace_back(device, pc);
        return std::optional<server::RestorablePhone>();
      };
    });
  };
  // Lines that parse_auth_line rejects get the bad-auth reply; those that parse but fail
  // check_lan_token get the unauthorized one. Several lines are wrong in two ways, so the printed
  // text shows which check came first: the signed-out case also has a bad token and a bad device
  // id, yet only the sign-out is reported.
  const std::vector<Case> cases = {
      {"not JSON", {}, [] { return std::string("hello\n"); }, kReplyBadAuth, ""},
      {"an array", {}, [] { return std::string("[\"hl1.a\",\"P\"]\n"); }, kReplyBadAuth, ""},
      {"no device_uuid", {}, [&] { return json_line({{"jwt", "hl1.x"}}); }, kReplyBadAuth, ""},
      {"jwt a number", {}, [&] { return json_line({{"jwt", 5}, {"device_uuid", kPhone}}); }, kReplyBadAuth, ""},
      {"signed out comes first", [] { SIGNED_OUT.set(true); },
       [&] { return json_line({{"jwt", "nope"}, {"device_uuid", "bad_id"}}); }, kReplyUnauthorized,
       "🔒 Request refused: desktop is signed out\n"},
      {"device id of 65 characters", {}, [&] { return json_line({{"jwt", "hl1.a.b.1.2"}, {"device_uuid", std::string(65, 'A')}}); },
       kReplyUnauthorized, ""},
      {"device id with an underscore, before the token", {},
       [&] { return json_line({{"jwt", "hl1.malformed"}, {"device_uuid", "PHONE_1"}}); }, kReplyUnauthorized, ""},
      {"jwt without hl1.", {}, [&] { return json_line({{"jwt", "eyJhbGciOi.x.y"}, {"device_uuid", kPhone}}); },
       kReplyUnauthorized, ""},
      {"malformed token", {}, [&] { return json_line({{"jwt", "hl1.a.b"}, {"device_uuid", kPhone}}); }, kReplyUnauthorized,
       "🔒 LAN auth: malformed token\n"},
      {"stale token", {},
       [&] {
         // Shifts the token's time 61,000 ms into the past, the distance the printed line reports.
         return json_line({{"jwt", token(R"({"t":"mirror","m":null,"p":null,"u":"PHONE-UUID-1"})", -61'000)},
                           {"device_uuid", kPhone}});
       },
       kReplyUnauthorized, "🔒 LAN auth: stale token (61000ms off)\n"},
      {"a token for an HTTP request", {}, [&] { return json_line({{"jwt", lan_token}, {"device_uuid", kPhone}}); },
       kReplyUnauthorized, "🔒 LAN auth: token was minted for a different request\n"},
      {"another phone's id in the line", note_restores,
       [&] {
         // The token names PHONE-UUID-1 and the line PHONE-UUID-2. The pairing is looked up by the
         // line's id, so the restore is asked for the second phone.
         return json_line({{"jwt", token(R"({"t":"mirror","m":null,"p":null,"u":"PHONE-UUID-1"})")},
                           {"device_uuid", "PHONE-UUID-2"}});
       },
       // No pairing for that phone: its restore is asked for (and, here, finds none).
       kReplyUnauthorized, ""},
      {"accepted", {}, [&] { return auth_line(); }, kReplyReady,
       "📺 Mirror session started\n📺 Mirror stream closed by the phone - ending the session now\n📺 Mirror session ended\n"},
  };
  for (const auto& c : cases) {
    // Cleared before each case, or the signed-out one would make every later case fail at the
    // first check.
    SIGNED_OUT.set(false);
    if (c.arrange) c.arrange();
    auto o = run(c.line());
    EXPECT_TRUE(o.ok) << c.name;
    EXPECT_EQ(o.written, c.reply) << c.name;
    EXPECT_EQ(o.printed, c.printed) << c.name;
  }
  // One entry for the whole table: none of the other cases may ask for a restore.
  const std::vector<std::pair<std::string, std::string>> asked{{"PHONE-UUID-2", kPc}};
  EXPECT_EQ(restores, asked) << "the ingest names this PC, so that a lost pairing may be restored";
  // The table compares with the same constants the ingest writes, so an edited reply would pass
  // there. The lengths catch an edit that changes the size.
  EXPECT_EQ(kReplyBadAuth.size(), 40u);
  EXPECT_EQ(kReplyUnauthorized.size(), 44u);
  EXPECT_EQ(kReplyReady.size(), 19u);
  EXPECT_EQ(kStopCommand.size(), 15u);
}

TEST_F(MirrorIngestTest, AReplayedLineIsRefused) {
  // Built once, since both runs must send the very same token.
  const std::string line = auth_line();
  EXPECT_EQ(run(line).written, kReady);
  auto again = run(line);
  // The first run's session has already ended, so the refusal comes from the token having been
  // used and not from a phone still connected.
  EXPECT_EQ(again.written, kReplyUnauthorized);
  EXPECT_TRUE(again.printed.starts_with("🔒 LAN auth: replayed token (ts=")) << again.printed;
}

TEST_F(MirrorIngestTest, LineLimits) {
  std::string line = auth_line();
  // The line feed comes off because it does not count toward the 8192 bytes.
  line.pop_back();
  // The spaces go in just before the closing brace, where JSON allows them. A line of 200 bytes
  // would get 7992 of them, so it reaches the limit and still parses.
  line.insert(line.size() - 1, 8192 - line.size(), ' ');  // white space inside the object
  ASSERT_EQ(line.size(), 8192u);
  EXPECT_EQ(run(line + "\n").written, kReady);
  // One byte more before the line feed: closed without a reply, whatever follows.
  auto o = run(std::string(8193, ' ') + "\n", false);
  // Closing on an overlong line counts as a normal end, not as an error of the handler.
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.written, "");
  EXPECT_EQ(run(R"({"jwt":"hl1.)").written, "") << "the end of the stream before the line feed";
}

TEST_F(MirrorIngestTest, AReadErrorBeforeTheLineIsReported) {
  auto conn = std::make_unique<FakeConnection>();
  FakeConnection& c = *conn;
  // An unfinished line, so the reset is met while the handler still waits for the line feed.
  c.send("{\"jwt\"");
  c.reset();
  // Copied now because the task takes ownership of the connection, and `c` refers to nothing once
  // the call returns.
  const std::string peer = c.peer();
  ::testing::internal::CaptureStderr();
  // The failure is reported through note_line and the handler returns no error, so the task adds
  // no "Mirror conn error" line of its own.
  mirror_connection_task(mirror, std::move(conn), kPc);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "⚠️ Mirror connection from " + peer + " failed before it authenticated: Connection reset by peer\n")
      << "a test's connection writes its line at once; the listener's sums it up";
}

TEST_F(MirrorIngestTest, TheLineMustComeInTime) {
  // A feature of its own with a limit of 100 ms, in place of the default 10 seconds.
  MirrorFeature quick(clock.clock(), testing::fake_opener(sound), IngestLimits{.auth_timeout = 100ms});
  FakeConnection conn;
  conn.send(R"({"jwt":)");  // and then nothing
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(handle_mirror_connection(quick, conn, kPc).has_value());
  // Far above the 100 ms asked for, to allow for a slow machine, but below the default limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The handler keeps no timer: it passes the limit to the connection, which closes itself and so
  // makes the blocked read return.
  EXPECT_EQ(conn.header_limit.load(), 100ms) << "the listener is asked for the deadline";
  EXPECT_EQ(conn.written(), "");
  // The handler returns without closing when no line came, so this close is the deadline's work.
  EXPECT_TRUE(conn.closed());
}

TEST_F(MirrorIngestTest, ConnectionsWaitingForTheirLineDoNotHoldOthersBack) {
  // However many wait, an accepted phone is served and tells the listener it
  // is a client; a refused one does not.
  std::vector<std::unique_ptr<Live>> waiting;
  // A lone brace never completes a line, so nine handlers sit in read_auth_line at once.
  for (int i = 0; i < 9; ++i) waiting.push_back(open_connection("{"));
  // Makes sure each has taken its byte and waits for more before the real phone arrives.
  for (auto& w : waiting) ASSERT_TRUE(w->conn->drained());
  FakeConnection phone;
  phone.send(auth_line());
  phone.finish();
  EXPECT_TRUE(handle_mirror_connection(mirror, phone, kPc).has_value());
  EXPECT_EQ(phone.written(), kReady);
  // admit marks the header as received and the connection as authenticated only after the token
  // was accepted. These counters show that it did so once here, and not at all for the stranger
  // below.
  EXPECT_EQ(phone.headers.load(), 1);
  EXPECT_EQ(phone.authentications.load(), 1) << "an accepted LAN token proves the phone";
  FakeConnection stranger;
  // Not finished afterwards: a refusal must end the handler without the phone closing first.
  stranger.send(R"({"jwt":"hl1.x","device_uuid":")" + std::string(kPhone) + "\"}\n");
  EXPECT_TRUE(handle_mirror_connection(mirror, stranger, kPc).has_value());
  EXPECT_EQ(stranger.written(), std::string(kReplyUnauthorized));
  EXPECT_EQ(stranger.headers.load(), 0);
  for (auto& w : waiting) w->conn->finish();
}

TEST_F(MirrorIngestTest, EveryFrameTypeOfThePhone) {
  const auto v = testing::load_mirror_vectors();
  ASSERT_EQ(v.frames.size(), 8u);
  // Subscribed before the run, so that it is there for the first frame.
  auto viewer = mirror.MIRROR_FRAMES.subscribe();
  ::testing::internal::CaptureStderr();
  auto o = run(auth_line() + to_string(v.stream));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(o.written, kReady);
  const std::string metadata = to_string(v.frames[0].second);
  // The whole output in order. Heartbeats and audio print nothing, the head shows 8 of the 38
  // bytes, and the second video frame gets no line because only the first is announced. The clock
  // stands still, so no counters line appears either.
  EXPECT_EQ(o.printed, "📺 Mirror session started\n"
                       "📺 metadata: " + metadata + "\n"
                       "📺 FIRST video frame: 38 bytes, head [00 00 00 01 67 64 00 28] (expect 00 00 00 01 AnnexB)\n"
                       "📱[ext] encoder started: 1170x2532 @ 30 fps\n"
                       "📺 Mirror stream closed by the phone - ending the session now\n"
                       "📺 Mirror session ended\n");
  // Viewers get metadata and video in the order sent, and a video frame with an empty payload is
  // passed on like any other. Audio, heartbeats and phone logs do not reach them.
  EXPECT_EQ(drain(*viewer), (std::vector<std::pair<bool, std::string>>{
                                {false, metadata}, {true, to_string(v.frames[1].second)}, {true, ""}}));
  // The status as the session starts: the size and frame rate stay 0 until the metadata arrives.
  const std::string active =
      R"({"active":true,"device_name":"Test iPhone","orientation":"portrait","width":0,"height":0,"fps":0,"started_at":1800000000,"last_frame_at":1800000000})";
  const std::string sized =
      R"({"active":true,"device_name":"Test iPhone","orientation":"portrait","width":1170,"height":2532,"fps":30,"started_at":1800000000,"last_frame_at":1800000000})";
  const std::string inactive =
      R"({"active":false,"device_name":null,"orientation":null,"width":null,"height":null,"fps":null,"started_at":null,"last_frame_at":null})";
  // Exactly three events: start, metadata and end. Video frames, audio and heartbeats send no
  // status of their own.
  EXPECT_EQ(window->payloads("mirror:status"), (std::vector<std::string>{active, sized, inactive}));
  EXPECT_EQ(LAST_PHONE_HEARTBEAT.get(), 1'800'000'000);
  ASSERT_TRUE(sound->wait([](testing::FakeSound& s) { return s.played.size() == 2; }));
  // The expected floats are 16-bit samples divided by 32768: -32768 gives -1.0, 16384 gives 0.5,
  // and the largest, 32767, stays just below 1.
  const float top = 32767.0f / 32768.0f;
  EXPECT_EQ(sound->plays()[0].samples,
            (std::vector<float>{0.0f, 0.0f, -1.0f, top, 1.0f / 32768, -1.0f / 32768, 0.5f, -0.5f}));
  EXPECT_EQ(sound->plays()[1].samples, (std::vector<float>{-1.0f, top}));
  EXPECT_EQ(sound->plays()[1].rate, 48'000u);
}

TEST_F(MirrorIngestTest, PhoneTextIsPrintedWithoutControlCharacters) {
  auto viewer = mirror.MIRROR_FRAMES.subscribe();
  // Holds a raw escape byte inside a JSON string, to show that only the console text is stripped.
  const std::string odd_meta = "{\"orientation\":\"portrait\x1b[2J\",\"width\":1,\"height\":2,\"fps\":3}";
  // The literal is split after \x9b because a hex escape takes every hex digit that follows, and
  // the 2 would become part of it.
  auto o = run(auth_line("PHONE-UUID-1", "Named Phone") + frame(5, "red\x1b[31m\r\nline\x7f \xc2\x9b" "2J \xc3\xa9") +
               frame(5, "\xff\xfe not UTF-8") + frame(3, "\xc3\x28") + frame(3, R"({"shape":"unknown"})") +
               frame(3, odd_meta));
  // Only the control characters go, so the printable rest of each escape sequence stays. The
  // carriage return and line feed vanish too, which joins "red[31m" and "line" and keeps the phone
  // from starting a console line of its own. The accented letter is kept.
  EXPECT_NE(o.printed.find("📱[ext] red[31mline 2J \xc3\xa9\n"), std::string::npos) << o.printed;
  EXPECT_EQ(o.printed.find("not UTF-8"), std::string::npos);
  EXPECT_NE(o.printed.find("📺 metadata: {\"shape\":\"unknown\"}\n"), std::string::npos);
  EXPECT_NE(o.printed.find("📺 metadata: {\"orientation\":\"portrait[2J\""), std::string::npos);
  // Not UTF-8: dropped; not a MirrorMetadata: still published; both sent as the phone wrote them.
  EXPECT_EQ(drain(*viewer), (std::vector<std::pair<bool, std::string>>{{false, R"({"shape":"unknown"})"}, {false, odd_meta}}));
  // The first status is sent at the session's start, before any metadata, so the name can only
  // come from the authentication line.
  EXPECT_EQ(window->payloads("mirror:status")[0].find("Named Phone") != std::string::npos, true)
      << "the line's device_name names the session";
}

TEST_F(MirrorIngestTest, FrameLengthLimit) {
  auto viewer = mirror.MIRROR_FRAMES.subscribe();
  std::string at_limit(13, '\0');
  at_limit[0] = 1;
  // The length is big-endian: 0x00f42400 is 16,000,000, the largest the reader accepts.
  at_limit[10] = static_cast<char>(0xf4), at_limit[11] = 0x24, at_limit[12] = 0x00;  // 16,000,000
  auto big = run(auth_line() + at_limit + std::string(16'000'000, '\0'));
  EXPECT_NE(big.printed.find("📺 FIRST video frame: 16000000 bytes, head [00 00 00 00 00 00 00 00]"), std::string::npos);
  // Also empties the receiver, so the check at the end of this test sees only the second run.
  ASSERT_EQ(drain(*viewer).size(), 1u);

  std::string over = at_limit;
  over[12] = 0x01;  // 16,000,001
  ::testing::internal::CaptureStderr();
  // The stream is left open, so the desync alone must end the handler. The 100 bytes behind the
  // header are not to be read as frames.
  auto o = run(auth_line() + over + std::string(100, 'x'), false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "📺 mirror: desync (type=1 len=16000001) - closing\n");
  // After a desync the stream counts neither as stopped nor as closed by the phone, so end_stream
  // finds no reason to end the session.
  EXPECT_EQ(o.printed, "📺 Mirror session started\n") << "the session is left to the watchdog";
  EXPECT_TRUE(get_mirror_status(mirror).active);
  EXPECT_TRUE(drain(*viewer).empty());
}

TEST_F(MirrorIngestTest, CountersEveryFiveSeconds) {
  auto viewer = mirror.MIRROR_FRAMES.subscribe();
  ::testing::internal::CaptureStdout();
  auto live = streaming();
  live->conn->send(frame(1, "abcd") + frame(2, std::string("\0\0\xbb\x80\0\0\0\0", 8)) + frame(4, ""));
  // These frames must be handled before the clock moves. Otherwise the first of them would already
  // see five seconds gone and print a line with one video frame.
  ASSERT_TRUE(live->conn->drained());
  clock.advance(5s);
  // A frame is counted before the time is checked, so the one that triggers the line is in it: two
  // video frames, the last of 8 bytes.
  live->conn->send(frame(1, "abcdefgh"));
  ASSERT_TRUE(live->conn->drained());
  // Arrives with the counters and their start time just reset; a second line here would read
  // video=0.
  live->conn->send(frame(4, ""));
  live->conn->finish();
  // Joined before the output is collected, as the handler prints until it ends.
  live->thread.join();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("📺 rx/5s: video=2 (last 8 B) audio=1 hb=1 viewers=1\n"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("rx/5s: video=0"), std::string::npos) << "only one counters line";
}

TEST_F(MirrorIngestTest, ANewerConnectionTakesOverWithoutInterleaving) {
  auto viewer = mirror.MIRROR_FRAMES.subscribe();
  auto first = streaming();
  first->conn->send(frame(1, "A1"));
  // A1 must be handed on before the takeover. A frame still waiting when the session changes hands
  // is dropped by the check under HAND_ON, and the viewers would miss it.
  ASSERT_TRUE(eventually([&] { return first->conn->drained(); }));
  auto second = streaming("Second Phone");
  EXPECT_EQ(get_mirror_status(mirror).device_name, "Second Phone");
  second->conn->send(frame(1, "B1"));
  // The first connection is told to stop and closed at once, without
  // waiting for a frame of its own.
  ASSERT_TRUE(first->conn->wait_written(kReady.size() + kStop.size()));
  EXPECT_EQ(first->conn->written(), kReady + kStop);
  // Returns although the phone never closed: the handler leaves its loop once it has written the
  // stop command.
  first->thread.join();
  EXPECT_TRUE(first->conn->closed());
  // The first connection ends as stopped while MIRROR_STOP is false, and in that case end_stream
  // leaves the session alone.
  EXPECT_TRUE(get_mirror_status(mirror).active) << "the first connection's end leaves the newer session";
  second->conn->send(frame(1, "B2"));
  ASSERT_TRUE(eventually([&] { return second->conn->drained(); }));
  second->conn->finish();
  second->thread.join();
  std::vector<std::string> videos;
  // No metadata is sent in this test, so each item is a video frame and the flag need not be
  // checked.
  for (auto& [binary, bytes] : drain(*viewer)) videos.push_back(bytes);
  EXPECT_EQ(videos, (std::vector<std::string>{"A1", "B1", "B2"}));
  // The second connection still holds the latest session number when its stream closes, which is
  // the condition for ending the session at once.
  EXPECT_FALSE(get_mirror_status(mirror).active) << "the newer phone's close ends its session";
}

TEST_F(MirrorIngestTest, AStopReachesAQuietPhoneAtOnce) {
  auto live = streaming();
  live->conn->send(frame(4, ""));
  ASSERT_TRUE(live->conn->drained());
  EXPECT_EQ(stop_mirror(mirror), "Mirror stopped");
  EXPECT_FALSE(get_mirror_status(mirror).active) << "stop_mirror ends the session at once";
  // Nothing is sent to trigger this. The stop makes the blocked read return, next_frame gives no
  // frame, and stream_frames finds that it should stop and writes the command.
  ASSERT_TRUE(live->conn->wait_written(kReady.size() + kStop.size())) << "the phone sends nothing more";
  live->thread.join();
  EXPECT_EQ(live->conn->written(), kReady + kStop);
  EXPECT_TRUE(live->conn->closed());
  // The flag outlives the stopped connection. It is cleared under HAND_ON when a phone is
  // admitted, so a new stream does not stop on an old request.
  EXPECT_TRUE(mirror.MIRROR_STOP.get()) << "until the next connection passes authentication";
  auto next = streaming();
  EXPECT_FALSE(mirror.MIRROR_STOP.get());
  next->conn->finish();
}

TEST_F(MirrorIngestTest, AConnectionWhoseSessionTimedOutIsToldToStop) {
  auto viewer = mirror.MIRROR_FRAMES.subscribe();
  auto live = streaming();
  // More silence than the watchdog allows a session that is not paused. The clock is the fixture's
  // and the tick is called by hand, so the test need not wait.
  clock.advance(31s);
  EXPECT_TRUE(mirror_watchdog_tick(mirror));
  ASSERT_TRUE(live->conn->wait_written(kReady.size() + kStop.size())) << "told to stop without another frame";
  live->thread.join();
  EXPECT_EQ(live->conn->written(), kReady + kStop);
  EXPECT_TRUE(live->conn->closed());
  EXPECT_TRUE(drain(*viewer).empty());
  // No stop was requested: the connection stopped because its number no longer belongs to a
  // running session.
  EXPECT_FALSE(mirror.MIRROR_STOP.get());
}

TEST_F(MirrorIngestTest, APausedPhoneMayStaySilentAsLongAsItsSession) {
  auto live = streaming();
  // Apart from `paused` the fields stay the same, so the pause alone accounts for the changed
  // deadline.
  auto metadata = [](bool paused) {
    return frame(3, nlohmann::json{{"orientation", "portrait"}, {"width", 1}, {"height", 1}, {"fps", 30},
                                   {"paused", paused}}.dump());
  };
  live->conn->send(metadata(true));
  ASSERT_TRUE(live->conn->drained());
  // The ingest asks for ten seconds more than the session's own limit, so the watchdog gives up on
  // the phone before the connection's deadline does.
  EXPECT_GT(live->conn->allowed_silence.load(), std::chrono::milliseconds(kPausedSilenceLimit));
  live->conn->send(metadata(false));
  // The new deadline is set after the frame is handed on and before the next read, so it can be
  // checked once the ingest is waiting again.
  ASSERT_TRUE(live->conn->drained());
  EXPECT_EQ(live->conn->allowed_silence.load(), 0ms) << "back to the listener's own deadline";
  live->conn->finish();
}

TEST_F(MirrorIngestTest, AResetLeavesTheSessionToTheWatchdog) {
  auto live = streaming();
  // Type 9 is none of the known ones: its payload is dropped, and the stream goes on.
  live->conn->send(frame(9, "x"));
  ASSERT_TRUE(live->conn->drained());
  // A reset ends the read with an error and not with the end of the stream. Only an orderly close
  // ends the session at once, so a phone that lost its network can come back before the watchdog
  // acts.
  live->conn->reset();
  live->thread.join();
  EXPECT_TRUE(get_mirror_status(mirror).active);
}

// A loopback port that was free a moment ago.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which lets the system choose one at bind; getsockname then tells which. The
  // socket is closed before returning, so that the server can bind the port itself.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A connection to the port that sends the start of a line and is reset (no
// orderly close): what a host that proved nothing can do thousands of times
// a second. False when the connection could not be made.
bool reset_connection(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // Six bytes, without the terminating zero. MSG_NOSIGNAL keeps a connection the peer has already
  // closed from killing the test with SIGPIPE.
  if (connected) (void)::send(fd, "{\"jwt\"", 6, MSG_NOSIGNAL);
  // Lingering for zero seconds makes close send a reset in place of the orderly end.
  const linger reset{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return connected;
}

// What the port answers to `line` (everything until it closes).
std::string answer_to(std::uint16_t port, const std::string& line) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  // A refused connection or a partial send gives an empty answer.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    char buf[256];
    // Reads until the peer closes or fails, so use it only for lines after which the server
    // closes.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

// 3,000 connections reset before their authentication line cost the log a
// few summed-up lines, and a failure logged before them is still there.
TEST_F(MirrorIngestTest, ResetConnectionsCostTheLogAFewSummedLines) {
  // The test runner points TMPDIR at a fresh folder that may not exist yet.
  if (const char* tmp = std::getenv("TMPDIR")) std::filesystem::create_directories(tmp);
  // The process id keeps test runs at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("hl-mirror-flood-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto log_file = log_file_candidate(dir);
  const std::vector<std::filesystem::path> candidates{log_file};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(init_file_log(candidates));
  // An earlier failure that must still be in the file after the flood.
  log_line("❌ a received file could not be moved into place");
  // Set before the server starts, so the first connection already finds it. It captures the
  // fixture and therefore has to be taken out again before the test ends.
  server::set_raw_connection_handler(server::RawPort::mirror, [this](std::unique_ptr<server::RawConnection> c) {
    mirror_connection_task(mirror, std::move(c), kPc);
  });
  server::LanServerConfig config{.bind_address = "127.0.0.1", .mirror_port = free_port()};
  auto started = server::start_lan_server(config);
  ASSERT_TRUE(started) << started.error();
  // Connecting before the listener is up would fail and leave `made` short of 3000.
  ASSERT_TRUE(eventually([&] { return MIRROR_INGEST_PORT.get() == config.mirror_port; }, 10s));
  int made = 0;
  for (int i = 0; i < 3000; ++i) made += reset_connection(config.mirror_port);
  // A connection after them is answered once the listener has taken them all.
  EXPECT_EQ(answer_to(config.mirror_port, "not a line\n"), kReplyBadAuth);
  // Reads the file afresh on each call, so that the wait below can see lines being added.
  const auto logged = [&] { return test_support::read_text_file(log_file); };
  // The first of a kind is written at once, the ones after it counted: the
  // count comes with the next line of the kind, a period later.
  EXPECT_TRUE(eventually([&] { return logged().find(" (the last of ") != std::string::npos; }, 20s));
  (*started)->stop();
  // Removed once the server has stopped, as the handler refers to this fixture.
  server::set_raw_connection_handler(server::RawPort::mirror, nullptr);
  MIRROR_INGEST_PORT.set(0);
  close_file_log();
  (void)::testing::internal::GetCapturedStdout();
  (void)::testing::internal::GetCapturedStderr();
  // Read after the log is closed and before its folder is deleted.
  const std::string log = logged();
  std::filesystem::remove_all(dir);
  // Without this, a low line count could simply mean that few connections were made.
  EXPECT_EQ(made, 3000);
  EXPECT_NE(log.find("] ❌ a received file could not be moved into place\n"), std::string::npos);
  // One line per reset would give about 3000, so fewer than 100 shows that they were summed up.
  const auto lines = std::count(log.begin(), log.end(), '\n');
  EXPECT_LT(lines, 100) << log.substr(0, 4000);
}

TEST(MirrorText, ControlCharactersAreRemoved) {
  // U+0085 loses both its bytes, leaving the two spaces around it. C2 A0 stays because C1 ends at
  // C2 9F. The rocket is F0 9F 9A 80: its last three bytes lie between 80 and 9F but do not follow
  // a C2, so they must be kept.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a\nb\rc\td", "abcd"},
      {"\x1b[31mred", "[31mred"},
      {"del\x7f!", "del!"},
      {"c1 \xc2\x85 next line", "c1  next line"},
      {"\xc2\xa0 no-break space stays", "\xc2\xa0 no-break space stays"},
      {"ümlaut 🚀", "ümlaut 🚀"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_control_characters(in), out) << in;
}

}  // namespace
}  // namespace hl::mirror
