/*
 * Fetches sealed commands from the backend and executes those that pass every check.
 * poll_queued_commands hands the string entries one by one to check_queued_command, which tests
 * the pairing key, the envelope's form and age, the decryption, the plaintext and finally the
 * replay list. That list lives in memory and in a file, guarded by g_replay_mutex. A check reaches
 * it only after the other tests have passed, so a refused envelope adds nothing to it. An accepted
 * one is recorded before its word is returned, and so before it is executed.
 */
#include "queue/queued_commands.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_words.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/records.hpp"
#include "main/clock.hpp"
#include "main/execute.hpp"
#include "main/log.hpp"
#include "platform/files.hpp"
#include "winsys/http.hpp"

namespace hl::helper {
namespace fs = std::filesystem;

namespace {

// The plaintext of a queued envelope.
struct QueuedCommand {
  std::string t;
  std::string cmd;
  std::string pc;
};
BOOST_DESCRIBE_STRUCT(QueuedCommand, (), (t, cmd, pc))

struct Seen {
  std::int64_t ts;
  std::uint64_t seq;
};

// REPLAY_LIST: the (ts, seq) of every accepted envelope still young enough to
// pass the age check, loaded once from queued.replay.
std::mutex g_replay_mutex;
std::vector<Seen> g_replay;  // guarded by g_replay_mutex
bool g_replay_loaded = false;  // guarded by g_replay_mutex

// The envelope's ts can be any 64-bit value, so a plain subtraction could overflow. With now =
// 1000 and the lowest possible ts the result is clamped to the maximum, which the age check
// refuses as stale.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

void load_replay_list_locked() {
  if (g_replay_loaded) return;
  // Set before the read, so a missing or malformed file counts as an empty list and is not tried
  // again on each check.
  g_replay_loaded = true;
  auto bytes = platform::read_file(replay_list_path());
  if (!bytes) return;
  auto value = parse_json(to_string(*bytes));
  if (!value || !value->is_array()) return;
  for (const auto& pair : *value) {
    // A malformed pair is skipped by itself and the good ones around it are kept.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() || !pair[1].is_number_unsigned()) continue;
    g_replay.push_back({pair[0].get<std::int64_t>(), pair[1].get<std::uint64_t>()});
  }
}

void save_replay_list_locked() {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : g_replay) list.push_back({s.ts, s.seq});
  (void)make_state_dir();
  // A failed save does not undo the acceptance; the list in memory still refuses repeats while
  // this process runs.
  if (!write_state_file(replay_list_path(), list.dump()))
    write_helper_log("queued commands: the list of accepted commands could not be saved");
}

// Bad JSON, a value that is not an object and a record that does not fit all give nullopt, so the
// caller reports one reason for the three.
template <class R>
std::optional<R> read_object(std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto record = read_record_value<R>(*value);
  if (!record) return std::nullopt;
  return *record;
}

// QUEUED_COMMAND_WORDS: the words the PC acts on; the words about the
// phone's session and account come only from the phone itself.
bool is_command_word(std::string_view word) {
  const auto found = find_command_word(word);
  return found && is_pc_action(found->kind);
}

}  // namespace

CheckResult check_queued_command(std::string_view entry, std::string_view pc_uuid) {
  const auto key = QUEUE_KEY.get();
  if (!key || key->pc != pc_uuid) return Refused{kNoPairingKey};
  const std::int64_t now = helper_clock().unix_millis();
  auto envelope = read_object<Envelope>(entry);
  if (!envelope) return Refused{kNotSealed};
  const std::int64_t age = saturating_sub(now, envelope->ts);
  // A negative age means the envelope's time is ahead of this clock. Both limits are inclusive:
  // exactly kMaxAgeMs old still passes.
  if (age < -kMaxAheadMs || age > kMaxAgeMs) return Refused{kStale};
  auto nonce = base64_decode(envelope->n);
  // The length must be exact, as the copy below fills the fixed 12-byte Nonce12.
  if (!nonce || nonce->size() != 12) return Refused{kBadNonce};
  auto sealed = base64_decode(envelope->c);
  if (!sealed) return Refused{kBadCiphertext};
  // GCM's tag alone takes 16 bytes. Exactly 16 means an empty plaintext, which can pass here but
  // is then refused as a bad payload.
  if (sealed->size() < 16) return Refused{kWrongKey};
  Nonce12 n{};
  std::copy(nonce->begin(), nonce->end(), n.begin());
  // ts and seq travel outside the ciphertext but are bound to it as additional data. Changing
  // either, for instance to make an old envelope look young, makes the opening fail.
  auto plain = gcm_open(key->key, n, as_bytes(envelope_aad(envelope->ts, envelope->seq)), *sealed);
  if (!plain) return Refused{kWrongKey};
  auto command = read_object<QueuedCommand>(to_string(*plain));
  if (!command) return Refused{kBadPayload};
  // Keeps a plaintext sealed with the same key for another purpose from being taken as a command.
  if (command->t != "helper-cmd") return Refused{kWrongPurpose};
  if (command->pc != key->pc) return Refused{kOtherPc};
  if (!is_command_word(command->cmd)) return Refused{kUnknownCommand};

  // Held from the load to the save, so two checks of the same envelope cannot both find it absent.
  std::lock_guard lock(g_replay_mutex);
  load_replay_list_locked();
  // An entry has to outlive the age check: if it were dropped while its envelope could still pass,
  // that envelope would be accepted a second time.
  std::erase_if(g_replay, [&](const Seen& s) { return saturating_sub(now, s.ts) >= kReplayMemoryMs; });
  for (const auto& s : g_replay)
    if (s.ts == envelope->ts && s.seq == envelope->seq) return Refused{kReplayed};
  g_replay.push_back({envelope->ts, envelope->seq});
  save_replay_list_locked();
  return Accepted{command->cmd};
}

void poll_queued_commands(const std::string& base_url, const HelperConfig& config, const std::string& secret) {
  HttpHeaders headers{{"x-hl-device-secret", secret}, {"Content-Type", "application/json"}};
  const std::string body = nlohmann::json{{"pc_uuid", config.pc_uuid}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto reply = http_post(base_url + "/functions/v1/helper-poll", headers, body, std::chrono::seconds(10));
  // A failed request or an unusable reply ends this poll without a log line; nothing has been
  // executed by then.
  if (!reply) return;
  auto value = parse_json(reply->body);
  if (!value || !value->is_object()) return;
  auto commands = value->find("commands");
  if (commands == value->end() || !commands->is_array()) return;
  std::size_t looked_at = 0;
  for (const auto& entry : *commands) {
    if (!entry.is_string()) continue;
    // Entries that are not strings are not counted, refused ones are. With a limit of 3, the
    // fourth string ends the loop unchecked.
    if (++looked_at > kMaxCommandsPerPoll) break;
    const auto result = check_queued_command(entry.get<std::string>(), config.pc_uuid);
    if (const auto* refused = std::get_if<Refused>(&result)) {
      write_helper_log("queued command refused: " + std::string(refused->reason));
      continue;
    }
    const std::string& word = std::get<Accepted>(result).word;
    write_helper_log("queued command accepted: " + word);
    (void)execute(word);
  }
}

void reset_replay_list_for_testing() {
  std::lock_guard lock(g_replay_mutex);
  g_replay.clear();
  // Left true so that the next check starts from the empty list without looking for the file.
  g_replay_loaded = true;
  std::error_code ec;
  fs::remove(replay_list_path(), ec);
}

// Leaves the file in place and clears the flag, so the next check that gets as far as the list
// reads it from disk, as after a restart.
void forget_replay_memory_for_testing() {
  std::lock_guard lock(g_replay_mutex);
  g_replay.clear();
  g_replay_loaded = false;
}

}  // namespace hl::helper
