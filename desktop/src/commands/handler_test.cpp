/*
 * Drives the phone's command path and the window's command path from end to end, with the real
 * handler in between and recorders at the edges. Envelopes made by seal go through posted, which
 * opens them as the server does and hands the body to post_command; the reply is then compared
 * word for word. What the word set off is gathered by reached from three places: the calls vector,
 * the journal file and the mirror session. Session key, signed-in account, window handle and
 * account steps are process-wide, so SetUp sets them anew for each test. Within a table a row must
 * clear calls and call reach first, or it would see the row before it.
 */
#include "commands/handler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <semaphore>
#include <thread>
#include <vector>

#include "core/command_words.hpp"
#include "core/crypto.hpp"
#include "helper_client/ipc_client.hpp"
#include "mirror/feature.hpp"
#include "server/sealed.hpp"
#include "platform/power.hpp"
#include "lib/account_steps.hpp"
#include "lib/globals.hpp"
#include "lib/runtime.hpp"

namespace hl {
namespace {

// Byte 0x42 repeated 32 times. SetUp puts the same key into E2E_SESSION_KEY, so whatever seal
// makes by default can be opened by the server side.
const Key32 kKey = [] {
  Key32 k{};
  k.fill(0x42);
  return k;
}();
// Milliseconds since the Unix epoch. Being both the default stamp in seal and the default clock in
// posted, it gives an envelope an age of exactly 0 unless a test shifts one of them.
constexpr std::int64_t kNow = 1'765'000'000'000;
// Raised before use, so the first envelope carries 2. It is not reset between tests, which keeps a
// number from coming back by accident and being refused as a replay.
std::uint64_t g_seq = 1;

// The nonce is the same on every call, so two envelopes for the same word and time differ through
// their sequence number. Posting one twice takes keeping the returned object, as the StatusTable
// test does with once.
Envelope seal(std::string_view plaintext, std::int64_t ts = kNow, const Key32& key = kKey) {
  return *seal_envelope_with(key, Nonce12{9}, ts, as_bytes(plaintext), ++g_seq);
}

// The word is pasted in without JSON escaping, so it must hold no quote or backslash.
std::string cmd(std::string_view word) { return R"({"cmd":")" + std::string(word) + R"("})"; }

const PairingSession kSession{.user_id = "user-1", .user_email = "a@example.com", .phone_uuid = "phone-1",
                              .pc_uuid = "pc-1"};

// Stands in for the program's window. Each event is copied into owned strings, because the views
// passed to emit need not outlive the call.
class RecordingHandle : public platform::AppHandle {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    events.emplace_back(std::string(event), std::string(payload));
  }
  std::vector<std::pair<std::string, std::string>> events;
};

// The account transitions the handler runs, recorded in order; the clean-up
// after a deleted account runs on the blocking pool and says so apart, and
// whether it waited for the phone's answer to go out first.
std::vector<std::string>* g_transitions = nullptr;
// Released by the test once it holds the reply, and waited for by the account_deleted step.
// Together with g_cleaned_up it forces one order: reply, clean-up, check.
std::binary_semaphore g_answered{0};
std::binary_semaphore g_cleaned_up{0};
std::atomic<bool> g_cleaned_after_answer{false};

// The steps capture nothing and reach the running test through g_transitions. The account_deleted
// step leaves that vector alone because it runs on another thread, where a push would race with
// the test reading calls.
AccountSteps recording_steps() {
  using enum AccountTransition;
  return {
      {sign_out, "sign_out", [](TransitionRun&) { g_transitions->push_back("sign_out"); }},
      {sign_in, "sign_in", [](TransitionRun&) { g_transitions->push_back("sign_in"); }},
      {unpair, "unpair", [](TransitionRun&) { g_transitions->push_back("unpair"); }},
      {account_deleted, "account_deleted",
       [](TransitionRun&) {
         // If the handler ran this step before answering, the release could not come, the wait
         // would end after 30 seconds and false would be stored. The flag is written before
         // g_cleaned_up is released, so a test that has acquired that semaphore reads the finished
         // value.
         g_cleaned_after_answer = g_answered.try_acquire_for(std::chrono::seconds(30));
         g_cleaned_up.release();
       }},
      {phone_signed_out, "phone_signed_out", [](TransitionRun&) { g_transitions->push_back("phone_signed_out"); }},
  };
}

// What the handler's words can break or change at the edges they reach.
enum class Edge {
  as_is,
  journal_broken,    // the action journal cannot be written (a folder stands in its place)
  no_media_session,  // no media application runs
};

// What each word reached, recorded in order at the real edges: the helper's
// IPC line ("helper <word>", the transport the helper is reached through),
// the action journal the PC actions write on a host without desktop
// services ("journal <line>"), the mirror session ("mirror ended").
class PostCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_runtime(1, 1); }
  void SetUp() override {
    // Set before the steps are registered, since each recording step writes through this pointer
    // without checking it.
    g_transitions = &calls;
    register_account_steps(recording_steps());
    E2E_SESSION_KEY.set(kKey);
    AUTH_SESSION.set(AuthSession{"jwt", "user-1"});
    APP_HANDLE.set(nullptr);
    calls.clear();
    // remove_all rather than remove, because an earlier journal_broken row may have left a folder
    // at this path instead of a file.
    std::filesystem::remove_all(platform::host_actions_log_path());
    ::unsetenv("HL_MEDIA_SESSION");
    helper_client::reset_ipc_client_for_testing();
    helper_client::IpcTransport t = helper_client::default_ipc_transport();
    t.present = [] { return helper_client::HelperPort::helper; };
    // Holds this and reads helper_takes at the time of the call, so a table row can switch the
    // helper's answer without installing a new transport. It is also why TearDown must put the
    // default transport back before the fixture goes away.
    t.exchange = [this](const std::string&, const std::string& request) -> helper_client::IpcReply {
      // The capability query is answered but not recorded; otherwise an expected list would depend
      // on whether the client had asked before or still remembered the answer.
      if (request == "caps") return std::string("ok api-power");
      calls.push_back("helper " + request);
      return std::string(helper_takes ? "ok" : "err");
    };
    helper_client::set_ipc_transport_for_testing(std::move(t));
  }
  void TearDown() override {
    helper_client::set_ipc_transport_for_testing(helper_client::default_ipc_transport());
    helper_client::reset_ipc_client_for_testing();
    std::filesystem::remove_all(platform::host_actions_log_path());
    ::unsetenv("HL_MEDIA_SESSION");
    register_account_steps({});
    g_transitions = nullptr;
  }

  // Puts the edges into a known state before a word is sent. Any leftover journal goes first, so
  // the lines counted afterwards belong to this word alone.
  void reach(Edge edge) {
    std::filesystem::remove_all(platform::host_actions_log_path());
    ::unsetenv("HL_MEDIA_SESSION");
    // Opening a folder for writing fails with EISDIR, which is 21 on Linux; that is the number the
    // expected error texts carry.
    if (edge == Edge::journal_broken) std::filesystem::create_directories(platform::host_actions_log_path());
    if (edge == Edge::no_media_session) ::setenv("HL_MEDIA_SESSION", "none", 1);
    // Set for every row, whatever the edge, so that an empty session afterwards can be put down to
    // the word just sent.
    mirror.MIRROR_SESSION.set(MirrorSession{.number = 7, .device_name = "iPhone"});
  }

  // The journal's lines since `reach`, each without its time, once `expected`
  // of them are there; a power word's line comes kPowerActionDelay after its
  // answer, so for one (`power`) a line that should not come is waited for too.
  std::vector<std::string> journalled(std::size_t expected, bool power) {
    // For a word without delay this is the present moment, so the loop may return on its first
    // pass. For a power word it lies 300 ms past the delay, long enough for an unwanted line to
    // show up.
    const auto until = std::chrono::steady_clock::now() +
                       (power ? kPowerActionDelay + std::chrono::milliseconds(300) : std::chrono::milliseconds(0));
    // Bounds the wait when a line fails to come: the lines found so far are returned and the
    // caller's comparison fails, instead of the test hanging.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> lines;
    for (;;) {
      // The file is read from the start on every pass, so lines from the previous pass must go or
      // they would be counted twice.
      lines.clear();
      std::ifstream in(platform::host_actions_log_path());
      std::string line;
      while (std::getline(in, line)) lines.push_back("journal " + line.substr(line.find(' ') + 1));
      const auto now = std::chrono::steady_clock::now();
      if ((lines.size() >= expected && now >= until) || now >= limit) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // What the word reached: the helper's and the transitions' calls as they
  // came, then the journal's lines, then the mirror session's end.
  std::vector<std::string> reached(const std::vector<std::string>& expected, bool power) {
    // The expected list serves only to tell how many journal lines to wait for; it does not filter
    // the result. For {"helper sleep", "journal sleep"} the count is 1, and a second journal line
    // found by then would still be returned and break the comparison.
    std::vector<std::string> out = calls;
    const auto n = static_cast<std::size_t>(
        std::count_if(expected.begin(), expected.end(), [](const std::string& e) { return e.starts_with("journal "); }));
    for (auto& line : journalled(n, power)) out.push_back(std::move(line));
    if (!mirror.MIRROR_SESSION.get()) out.emplace_back("mirror ended");
    return out;
  }

  // POST /command as the route serves it: the body opened and checked by the
  // server, then the word.
  RouteReply posted(const EnvelopeView& envelope, std::int64_t now = kNow,
                    const std::function<bool()>& still_waited = {}) {
    // A refusal ends here with the server's own reply, so post_command sees only a body that was
    // opened and passed the checks.
    auto body = server::open_command_body(envelope, now);
    if (!body) return server::command_refusal(body.error(), envelope, now);
    return post_command(mirror, *body, kSession, still_waited);
  }

  mirror::MirrorFeature mirror;
  std::vector<std::string> calls;
  // False makes the helper answer "err", which sends a power word on to the in-app path; true
  // makes it answer "ok", and no journal line may follow.
  bool helper_takes = false;
};

// The rows run in order against shared replay state, so "first" must stay ahead of "replay".
TEST_F(PostCommand, StatusTable) {
  Key32 other = kKey;
  // Flips a single bit of the last byte, the smallest difference a wrong key can have.
  other[31] ^= 0x80;
  struct Case {
    const char* name;
    bool key;
    Envelope envelope;
    int status;
    std::string body;
  };
  // Sealed ahead of the table, so its sequence number is lower than those of the rows accepted
  // before it. The "first" row thus also expects that a lower number arriving late is still taken;
  // the second posting is what gets refused.
  const Envelope once = seal(cmd("lock"));
  // The freshness limit is inclusive on both sides: 60000 ms passes and 60001 ms is stale. In the
  // INT64_MIN row kNow minus the stamp is larger than a signed 64-bit value can hold, yet the
  // answer must still be "stale". "AAAA" decodes to 3 bytes, too short for the 12-byte nonce.
  const Case cases[] = {
      {"no session key", false, seal(cmd("lock")), 409, R"({"error":"no session key","success":false})"},
      {"other key", true, seal(cmd("lock"), kNow, other), 401, R"({"error":"unauthorized","success":false})"},
      {"bad nonce", true, Envelope{"AAAA", seal(cmd("lock")).c, kNow, 77}, 401, R"({"error":"unauthorized","success":false})"},
      {"not json", true, seal("lock"), 400, R"({"error":"bad payload","success":false})"},
      {"no cmd", true, seal(R"({"token":"ab"})"), 400, R"({"error":"bad payload","success":false})"},
      {"cmd not text", true, seal(R"({"cmd":5})"), 400, R"({"error":"bad payload","success":false})"},
      {"60000 behind", true, seal(cmd("lock"), kNow - 60'000), 200, R"({"error":null,"success":true})"},
      {"60000 ahead", true, seal(cmd("lock"), kNow + 60'000), 200, R"({"error":null,"success":true})"},
      {"60001 behind", true, seal(cmd("lock"), kNow - 60'001), 401, R"({"error":"stale","success":false})"},
      {"60001 ahead", true, seal(cmd("lock"), kNow + 60'001), 401, R"({"error":"stale","success":false})"},
      {"beyond 64 bits", true, seal(cmd("lock"), INT64_MIN), 401, R"({"error":"stale","success":false})"},
      {"first", true, once, 200, R"({"error":null,"success":true})"},
      {"replay", true, once, 401, R"({"error":"replay","success":false})"},
      {"unknown word", true, seal(cmd("Lock")), 200, R"({"error":"Unknown command","success":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    E2E_SESSION_KEY.set(c.key ? std::optional<Key32>(kKey) : std::nullopt);
    EXPECT_EQ(posted(c.envelope), (RouteReply{c.status, c.body}));
  }
}

// A difference that wrapped round could land inside the 60000 ms window and let the envelope
// through, so the extreme stamp must come out as stale.
TEST_F(PostCommand, StaleFarBeyondDoesNotOverflow) {
  // now is kNow; a ts at INT64_MAX is about 9.2e18 ms away.
  EXPECT_EQ(posted(seal(cmd("lock"), INT64_MAX)).body, R"({"error":"stale","success":false})");
}

TEST_F(PostCommand, WordDispatch) {
  using enum Edge;
  // The body is what the phone reads, and calls is what must have been reached, in the order
  // reached gives: helper and account steps, journal, mirror. An empty list asserts that the word
  // had no effect at the recorded edges.
  struct Case {
    std::string word;
    bool helper_takes;
    Edge edge;
    std::string body;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"lock", true, as_is, R"({"error":null,"success":true})", {"journal lock"}},  // never to the helper
      {"lock", false, journal_broken, R"j({"error":"lock failed (21)","success":false})j", {}},
      {"shutdown", true, as_is, R"({"error":null,"ran_by":"helper","success":true})", {"helper shutdown"}},
      {"shutdown", false, as_is, R"({"error":null,"ran_by":"desktop","success":true})",
       {"helper shutdown", "journal shutdown"}},
      {"sleep", false, as_is, R"({"error":null,"ran_by":"desktop","success":true})", {"helper sleep", "journal sleep"}},
      {"hibernate", false, as_is, R"({"error":null,"ran_by":"desktop","success":true})",
       {"helper hibernate", "journal hibernate"}},
      {"restart", true, as_is, R"({"error":null,"ran_by":"helper","success":true})", {"helper restart"}},
      {"volume_up", false, as_is, R"({"error":null,"success":true})", {"journal key 0xAF"}},
      // The phone is told why.
      {"volume_down", false, journal_broken,
       R"({"error":"The action journal could not be written (21).","success":false})", {}},
      {"media_mute", false, as_is, R"({"error":null,"success":true})", {"journal key 0xAD"}},
      {"media_next", false, as_is, R"({"error":null,"success":true})", {"journal media next"}},
      {"media_prev", false, as_is, R"({"error":null,"success":true})", {"journal media previous"}},
      {"media_playpause", false, no_media_session,
       R"({"error":"There is no current media session.","success":false})", {}},
      {"mirror_stop", false, as_is, R"({"error":null,"success":true})", {"mirror ended"}},
      {"phone_signed_out", false, as_is, R"({"error":null,"success":true})", {"phone_signed_out"}},
      // The helper's clean-up follows on the blocking pool.
      {"account_deleted", false, as_is, R"({"error":null,"success":true})", {"sign_out", "unpair"}},
      {" lock", false, as_is, R"({"error":"Unknown command","success":false})", {}},
      {"", false, as_is, R"({"error":"Unknown command","success":false})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    calls.clear();
    // Reset per row, because the mirror_stop row sets it and the rows after it expect false.
    mirror.MIRROR_STOP.set(false);
    helper_takes = c.helper_takes;
    reach(c.edge);
    // Taken from the command table rather than listed here, so a new power word gets the longer
    // wait by itself. Unknown words give no entry, and the first operand guards the dereference.
    const bool power = find_command_word(c.word) && find_command_word(c.word)->kind == CommandKind::power;
    EXPECT_EQ(posted(seal(cmd(c.word))), (RouteReply{200, c.body}));
    // For account_deleted this runs while the clean-up is still held back, so sign_out and unpair
    // must already have happened by the time the reply is in hand.
    EXPECT_EQ(reached(c.calls, power), c.calls);
    // Screen mirroring's own step ends its session at the phone's sign-out.
    EXPECT_EQ(mirror.MIRROR_STOP.get(), c.word == "mirror_stop");
    if (c.word == "account_deleted") {
      g_answered.release();
      EXPECT_TRUE(g_cleaned_up.try_acquire_for(std::chrono::seconds(30)));
      EXPECT_TRUE(g_cleaned_after_answer) << "the phone waited for the helper's clean-up";
    }
  }
  // The row above consumed its one release, so another one here would come from a step started by
  // a different word.
  EXPECT_FALSE(g_cleaned_up.try_acquire()) << "the clean-up ran for another word";

  // The phone stopped waiting while the helper was asked: the word it was
  // told failed is not carried out in-app.
  calls.clear();
  helper_takes = false;
  reach(as_is);
  // The helper is asked and declines, then the callback reports that nobody is waiting. Passing
  // true for power below makes reached wait beyond the delay, so a shutdown line written late
  // would be caught.
  EXPECT_EQ(posted(seal(cmd("shutdown")), kNow, [] { return false; }),
            (RouteReply{200, R"({"error":"the phone had stopped waiting","success":false})"}));
  EXPECT_EQ(reached({"helper shutdown"}, true), std::vector<std::string>{"helper shutdown"});
}

TEST_F(PostCommand, SessionHandoff) {
  auto handle = std::make_shared<RecordingHandle>();
  // The shortest and the longest accepted token; the long one uses capitals, so upper-case digits
  // are covered too.
  const std::string hex20(20, 'a'), hex200(200, 'F');
  struct Case {
    const char* name;
    std::string body;  // plaintext
    std::optional<std::string> user;  // signed-in account
    bool window;
    std::string reply;
  };
  // Each row breaks one condition and meets the others. "not hex" is 19 letters plus a g, 20
  // characters in all, so its length is right and only the last character can cause the refusal. A
  // missing window gives success false with a null error, unlike the named refusals.
  const Case cases[] = {
      {"no token", R"({"cmd":"session_handoff"})", "user-1", true, R"({"error":"bad token","success":false})"},
      {"19 bytes", R"({"cmd":"session_handoff","token":")" + std::string(19, 'a') + "\"}", "user-1", true,
       R"({"error":"bad token","success":false})"},
      {"201 bytes", R"({"cmd":"session_handoff","token":")" + std::string(201, 'a') + "\"}", "user-1", true,
       R"({"error":"bad token","success":false})"},
      {"not hex", R"({"cmd":"session_handoff","token":")" + std::string(19, 'a') + "g\"}", "user-1", true,
       R"({"error":"bad token","success":false})"},
      {"signed out", R"({"cmd":"session_handoff","token":")" + hex20 + "\"}", std::nullopt, true,
       R"({"error":"different account","success":false})"},
      {"other account", R"({"cmd":"session_handoff","token":")" + hex20 + "\"}", "user-2", true,
       R"({"error":"different account","success":false})"},
      {"no window", R"({"cmd":"session_handoff","token":")" + hex20 + "\"}", "user-1", false,
       R"({"error":null,"success":false})"},
      {"20 bytes", R"({"cmd":"session_handoff","token":")" + hex20 + "\"}", "user-1", true,
       R"({"error":null,"success":true})"},
      {"200 bytes", R"({"cmd":"session_handoff","token":")" + hex200 + "\"}", "user-1", true,
       R"({"error":null,"success":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handle->events.clear();
    AUTH_SESSION.set(c.user ? std::optional<AuthSession>(AuthSession{"jwt", *c.user}) : std::nullopt);
    APP_HANDLE.set(c.window ? handle : nullptr);
    EXPECT_EQ(posted(seal(c.body)).body, c.reply);
    const bool emitted = c.reply == R"({"error":null,"success":true})";
    // An assertion rather than an expectation, because the lines below index the first event. For
    // refused rows the count of 0 shows that no token got out.
    ASSERT_EQ(handle->events.size(), emitted ? 1u : 0u);
    if (emitted) {
      EXPECT_EQ(handle->events[0].first, "hl:session-handoff");
      const std::string token = std::string(c.name) == "20 bytes" ? hex20 : hex200;
      EXPECT_EQ(handle->events[0].second, R"({"token":")" + token + R"(","uid":"user-1"})");
    }
  }
  APP_HANDLE.set(nullptr);
}

TEST(IsHex, Table) {
  // Empty text counts as hex, so the lower limit on a token's length has to be checked separately.
  // The accented letter is made of bytes outside ASCII, which must be refused as well.
  const std::map<std::string, bool> cases = {
      {"", true}, {"0123456789abcdefABCDEF", true}, {"g", false}, {" a", false}, {"é", false}};
  for (const auto& [text, hex] : cases) EXPECT_EQ(is_hex(text), hex) << text;
}

// Words from the program's own window skip the helper: shutdown leaves a journal line and no
// helper call. Words meant for the phone, such as mirror_stop, are unknown here. A failed lock
// comes back as an error, while a missing media session is a normal result with success false.
TEST_F(PostCommand, ExecuteCommandFromTheWindow) {
  using enum Edge;
  struct Case {
    std::string command;
    Edge edge;
    std::expected<std::string, std::string> result;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"lock", as_is, R"({"command":"lock","success":true})", {"journal lock"}},
      {"lock", journal_broken, std::unexpected(std::string("lock failed (21)")), {}},
      {"shutdown", as_is, R"({"command":"shutdown","success":true})", {"journal shutdown"}},  // no helper
      {"volume_up", as_is, R"({"command":"volume_up","success":true})", {"journal key 0xAF"}},
      {"media_playpause", no_media_session, R"({"command":"media_playpause","success":false})", {}},
      {"mirror_stop", as_is, std::unexpected(std::string("Unknown command")), {}},
      {"account_deleted", as_is, std::unexpected(std::string("Unknown command")), {}},
      {"session_handoff", as_is, std::unexpected(std::string("Unknown command")), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    calls.clear();
    reach(c.edge);
    EXPECT_EQ(execute_command(c.command), c.result);
    EXPECT_EQ(reached(c.calls, c.command == "shutdown"), c.calls);
  }
  reach(as_is);
  EXPECT_EQ(execute_command_args(R"({"command":"volume_up"})"), R"({"command":"volume_up","success":true})");
  // Arguments that parse as JSON but have the wrong shape, first a number for the command and then
  // an array for the object, must give an error.
  EXPECT_FALSE(execute_command_args(R"({"command":1})"));
  EXPECT_FALSE(execute_command_args("[]"));
}

}  // namespace
}  // namespace hl
