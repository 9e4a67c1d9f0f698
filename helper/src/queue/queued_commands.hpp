#pragma once

// Commands the phone left at the backend for the helper while the desktop
// program did not answer: sealed envelopes under the queue key, fetched from
// the "helper-poll" function and checked one by one before they are carried out.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "main/state.hpp"

namespace hl::helper {

// Refusal reasons, in the order the checks are made.
inline constexpr std::string_view kNoPairingKey = "no pairing key for this pc";
inline constexpr std::string_view kNotSealed = "not a sealed envelope";
inline constexpr std::string_view kStale = "stale";
inline constexpr std::string_view kBadNonce = "bad nonce";
inline constexpr std::string_view kBadCiphertext = "bad ciphertext";
inline constexpr std::string_view kWrongKey = "wrong key or tampered";
inline constexpr std::string_view kBadPayload = "bad payload";
inline constexpr std::string_view kWrongPurpose = "wrong purpose";
inline constexpr std::string_view kOtherPc = "meant for another pc";
inline constexpr std::string_view kUnknownCommand = "unknown command";
inline constexpr std::string_view kReplayed = "replayed";

// Accepted envelopes are 300 s old at most (60 s ahead at most) and are
// remembered for 360 s.
inline constexpr std::int64_t kMaxAgeMs = 300'000;
inline constexpr std::int64_t kMaxAheadMs = 60'000;
inline constexpr std::int64_t kReplayMemoryMs = 360'000;
// At most this many entries of one reply are looked at.
inline constexpr std::size_t kMaxCommandsPerPoll = 100;

struct Accepted {
  std::string word;
};
struct Refused {
  std::string_view reason;
};
using CheckResult = std::variant<Accepted, Refused>;

// The checks of one entry against the current queue key. An accepted
// (ts, seq) is remembered (also in queued.replay, so that a restart of the
// helper does not take it again) before the caller carries it out.
CheckResult check_queued_command(std::string_view entry, std::string_view pc_uuid);

// One poll: asks the backend for the waiting envelopes and checks, logs and
// carries out each. Failures of the poll itself are silent.
void poll_queued_commands(const std::string& base_url, const HelperConfig& config, const std::string& secret);

// Empties the remembered pairs (memory and file), for tests.
void reset_replay_list_for_testing();
// Forgets the pairs in memory only, as a restart of the helper does (tests).
void forget_replay_memory_for_testing();

}  // namespace hl::helper
