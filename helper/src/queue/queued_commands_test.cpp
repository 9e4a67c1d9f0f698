/*
 * Checks how queued commands are accepted, refused and polled for, under a clock that stands still
 * and a known queue key. The fixture stores a key for "pc-1"; its helpers build a plaintext with
 * command(), seal it with sealed() and, where damage is wanted, swap a member of the sealed text
 * using with(). The first four tests hand such text straight to check_queued_command, the last two
 * go through poll_queued_commands. The remembered (ts, seq) pairs outlive a single check, in
 * memory and on disk, so the order of checks within a test matters; the base fixture empties them
 * before the next test.
 */
#include "queue/queued_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "platform/power.hpp"
#include "testing/fake_backend.hpp"
#include "testing/helper_fixture.hpp"

namespace hl::helper {
namespace {
namespace fs = std::filesystem;
using testing::file_text;
using testing::log_messages;

const Key32 kKey = [] {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 1);
  return k;
}();
// Differs from kKey, so an envelope sealed under it is well formed but does not open with the
// stored queue key.
const Key32 kOtherKey = [] {
  Key32 k{};
  k.fill(0xEE);
  return k;
}();

class QueuedTest : public testing::HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    // The age limits are tested to the millisecond, which needs a clock that does not move between
    // sealing and checking.
    use_fake_clock();
    QUEUE_KEY.set(QueueKey{"pc-1", kKey});
  }
  std::int64_t now() { return clock_.unix_millis(); }

  // The envelope text of a plaintext sealed at ts.
  static std::string sealed(const std::string& plain, std::int64_t ts, std::uint64_t seq = 1, const Key32& key = kKey) {
    const Nonce12 nonce{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    return write_compact(*seal_envelope_with(key, nonce, ts, as_bytes(plain), seq));
  }
  static std::string command(const std::string& cmd, const std::string& pc = "pc-1", const std::string& t = "helper-cmd") {
    return nlohmann::ordered_json{{"t", t}, {"cmd", cmd}, {"pc", pc}}.dump();
  }
  // Turns both outcomes into one string to compare. The "accepted " prefix keeps an accepted word
  // apart from the refusal reasons.
  static std::string reason(const CheckResult& r) {
    if (auto* a = std::get_if<Accepted>(&r)) return "accepted " + a->word;
    return std::string(std::get<Refused>(r).reason);
  }
  // An envelope whose members are replaced by the given JSON values.
  static std::string with(const std::string& envelope, const char* key, nlohmann::ordered_json value) {
    // Only the outer JSON changes and nothing is sealed again, so a changed ts no longer fits the
    // ciphertext it was sealed with.
    auto v = nlohmann::ordered_json::parse(envelope);
    v[key] = std::move(value);
    return v.dump();
  }
};

TEST_F(QueuedTest, RefusalsComeInTheirOrder) {
  const std::int64_t t = now();
  const std::string good = sealed(command("shutdown"), t, 1);
  const auto env = nlohmann::ordered_json::parse(good);
  // Each entry passes the checks before the one it names. Many share ts t and seq 1 with the
  // accepted envelope, so a refused entry must not be remembered, or "accepted" would come out as
  // "replayed". In "padding removed", 17 bytes encode to 24 characters and 22 are kept, which is
  // no multiple of four. The 10 bytes of the next case do decode, so that refusal comes from the
  // opening instead.
  const struct {
    const char* name;
    std::string entry;
    std::string want;
  } cases[] = {
      {"not JSON", "nope", "not a sealed envelope"},
      {"array form", nlohmann::json::array({env["n"], env["c"], t, 1}).dump(), "not a sealed envelope"},
      {"member twice", R"({"n":"a","n":"b","c":"c","ts":1,"seq":1})", "not a sealed envelope"},
      {"ts as text", with(good, "ts", "1"), "not a sealed envelope"},
      {"missing seq", R"({"n":"a","c":"c","ts":1})", "not a sealed envelope"},
      {"trailing characters", good + " x", "not a sealed envelope"},
      {"stale", sealed(command("shutdown"), t - 300'001), "stale"},
      {"from too far ahead", sealed(command("shutdown"), t + 60'001), "stale"},
      {"nonce of 16 bytes", with(good, "n", base64_encode(Bytes(16, 1))), "bad nonce"},
      {"nonce not base64", with(good, "n", "***"), "bad nonce"},
      {"padding removed", with(good, "c", base64_encode(Bytes(17, 1)).substr(0, 22)), "bad ciphertext"},
      {"ciphertext of 10 bytes", with(good, "c", base64_encode(Bytes(10, 1))), "wrong key or tampered"},
      {"other key", sealed(command("shutdown"), t, 1, kOtherKey), "wrong key or tampered"},
      {"ts changed after sealing", with(good, "ts", t - 1), "wrong key or tampered"},
      {"payload not JSON", sealed("shutdown", t), "bad payload"},
      {"payload without pc", sealed(R"({"t":"helper-cmd","cmd":"shutdown"})", t), "bad payload"},
      {"wrong purpose", sealed(command("shutdown", "pc-1", "lan"), t), "wrong purpose"},
      {"other pc", sealed(command("shutdown", "pc-2"), t), "meant for another pc"},
      {"capital S", sealed(command("Shutdown"), t), "unknown command"},
      {"unknown word", sealed(command("format_disk"), t), "unknown command"},
      {"accepted", good, "accepted shutdown"},
      {"the same again", good, "replayed"},
  };
  // The table's order counts: the last entry is refused only because the one before it was
  // accepted.
  for (const auto& c : cases) EXPECT_EQ(reason(check_queued_command(c.entry, "pc-1")), c.want) << c.name;
}

TEST_F(QueuedTest, WithoutAKeyForThisPcNothingIsLookedAt) {
  // The text would also fail as an envelope; getting the key's reason shows that the key is
  // checked before the entry is parsed.
  EXPECT_EQ(reason(check_queued_command("not even json", "pc-2")), "no pairing key for this pc");
  QUEUE_KEY.set(std::nullopt);
  EXPECT_EQ(reason(check_queued_command(sealed(command("lock"), now()), "pc-1")), "no pairing key for this pc");
}

// Exactly 300 000 ms old and exactly 60 000 ms ahead still pass; the table above has one
// millisecond more on either side as stale.
TEST_F(QueuedTest, WindowEndsAreIncluded) {
  const std::int64_t t = now();
  EXPECT_EQ(reason(check_queued_command(sealed(command("media_next"), t - 300'000, 1), "pc-1")), "accepted media_next");
  EXPECT_EQ(reason(check_queued_command(sealed(command("media_next"), t + 60'000, 2), "pc-1")), "accepted media_next");
}

TEST_F(QueuedTest, RememberedAcrossARestartUntilTooOldToPass) {
  const std::string env = sealed(command("restart"), now(), 42);
  EXPECT_EQ(reason(check_queued_command(env, "pc-1")), "accepted restart");
  // Only the pairs in memory go, so the "replayed" that follows has to come from the saved file.
  forget_replay_memory_for_testing();  // the helper restarts
  EXPECT_EQ(reason(check_queued_command(env, "pc-1")), "replayed");
  // Seven minutes are 420 000 ms, past both the 300 000 ms age limit and the 360 000 ms for which
  // pairs are remembered.
  clock_.advance(std::chrono::minutes(7));
  EXPECT_EQ(reason(check_queued_command(env, "pc-1")), "stale") << "the age check comes first";
  const std::string saved = file_text(replay_list_path());
  // The pair is still in the file, because the stale refusal leaves the saved list as it was.
  // Taking the seven minutes off again gives the time of sealing.
  EXPECT_EQ(saved, "[[" + std::to_string(now() - 7 * 60'000) + ",42]]");
}

TEST_F(QueuedTest, PollChecksEachStringInOrderAndCarriesOutTheAccepted) {
  testing::FakeBackend backend;
  const std::int64_t t = now();
  const std::string shutdown = sealed(command("shutdown"), t, 1);
  const nlohmann::json reply{{"commands", {42, shutdown, shutdown, sealed(command("lock", "pc-9"), t, 2)}}};
  // The status is 500 on purpose of the case: the commands in the body are carried out all the
  // same, so the poll goes by the body.
  backend.reply("/functions/v1/helper-poll", {.status = 500, .reason = "Internal Server Error", .body = reply.dump()});
  // Starts without an old log, so that the line looked for at the end comes from this poll.
  fs::remove(platform::host_actions_log_path());
  poll_queued_commands(backend.url(), HelperConfig{.pc_uuid = "pc-1"}, "the-secret");

  const auto requests = backend.requests_to("/functions/v1/helper-poll");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"pc_uuid":"pc-1"})");
  EXPECT_EQ(requests[0].headers.at("x-hl-device-secret"), "the-secret");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
  // The number 42 leaves no line at all. The first shutdown is accepted and carried out before the
  // next entry is checked, its copy is a replay, and the last is sealed for "pc-9".
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"queued command accepted: shutdown", "execute: shutdown",
                                                       "queued command refused: replayed",
                                                       "queued command refused: meant for another pc"}));
  EXPECT_NE(file_text(platform::host_actions_log_path()).find(" shutdown\n"), std::string::npos);
}

TEST_F(QueuedTest, UnreadableRepliesYieldNothing) {
  testing::FakeBackend backend;
  // In turn: no JSON, "commands" that is no array, no "commands" member, and an array where an
  // object is expected.
  for (const char* body : {"not json", R"({"commands":"x"})", R"({"other":[]})", "[]"}) {
    backend.reply("/functions/v1/helper-poll", {.body = body});
    poll_queued_commands(backend.url(), HelperConfig{.pc_uuid = "pc-1"}, "s");
  }
  poll_queued_commands("http://127.0.0.1:1", HelperConfig{.pc_uuid = "pc-1"}, "s");  // nobody listens
  EXPECT_TRUE(log_messages().empty());
}

}  // namespace
}  // namespace hl::helper
