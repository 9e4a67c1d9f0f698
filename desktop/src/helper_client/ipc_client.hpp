#pragma once

// The client of the helper's loopback line protocol, per connection to
// 127.0.0.1 at the helper's port: the helper's challenge line, one request
// line ("<proof> <nonce> <request>") and one reply line ("<reply proof>
// <reply>"). The token never leaves this program: the proof is its MAC over
// the challenge and the request (core/ipc_proof.hpp), of no use to anyone who
// took the port, whoever accepted the socket. The helper proves itself back
// with its MAC over the challenge, this program's fresh nonce, the request and
// the reply; a reply without that proof counts as no reply, save a bare
// refusal ("denied", "err"), which makes nothing count as done. The queue key
// travels sealed under a key derived from the token. Requests are made only
// after the service manager has confirmed that the helper service runs, and
// on each connection only once the kernel has said that the socket at its
// other end is held by a helper account, so that a stranger on the port is
// named as such. Only this installation's token is offered: the shared legacy
// token is built into every copy of both programs, so a reply proven with it
// would prove nothing about who made it. The client caches the helper's
// presence and capability list, and says whether the helper has a capability.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/bytes.hpp"
#include "helper_client/service_control.hpp"

namespace hl::helper_client {

inline constexpr auto kConnectTimeout = std::chrono::milliseconds(400);
inline constexpr auto kWriteTimeout = std::chrono::milliseconds(400);
inline constexpr auto kReadTimeout = std::chrono::milliseconds(1500);
inline constexpr std::size_t kReplyLimit = 65'535;
inline constexpr auto kPresenceLifetime = std::chrono::seconds(10);
inline constexpr auto kCapsLifetime = std::chrono::seconds(60);
inline constexpr auto kEmptyCapsLifetime = std::chrono::seconds(600);

// The helper's port: HL_HELPER_IPC_PORT (1 to 65535), else 52999.
std::uint16_t helper_ipc_port();

// Why an exchange brought no reply: nothing answered in time, the other end
// of the connection is held by another account (nothing was sent), or what
// answered did not prove that it holds the token.
enum class NoReply { unanswered, port_taken, unproven };
using IpcReply = std::expected<std::string, NoReply>;

// One exchange: the reply the helper proved, trimmed, or a bare "denied" or
// "err". The line is written only once the socket at the other end is held
// by a helper account (helper_account) and has sent a challenge; it carries
// the token's proof for that challenge and a fresh nonce, never the token.
IpcReply helper_ipc_roundtrip(const std::string& token, const std::string& request, std::uint16_t port);

// The sentence said when another account holds the helper's port, as the
// last look at the port found it; none otherwise. Said once on the standard
// error when it is first found.
std::optional<std::string> helper_port_taken();
std::string port_taken_sentence(std::uint16_t port);

// A request with this installation's token; none when the helper is not
// present or nothing was exchanged. A reply other than a bare refusal is the
// helper's own, proven.
std::optional<std::string> helper_ipc_request(const std::string& request);
// "qkey <pc> <key sealed under the token's key>".
std::optional<std::string> helper_queue_key_request(const std::string& pc, const Key32& key);
bool query_helper_caps(const std::string& word);
// A power word for the helper; true when it answered "ok". Blocking.
bool helper_power_request(const std::string& word);
// The helper takes power commands now: it answered, proven, with a
// capability list that holds "api-power" (the check helper_power_request
// makes first).
bool helper_takes_commands();
// The helper's diagnosis object ("config", "log", "version").
std::optional<nlohmann::json> helper_diag();
void reset_helper_client_cache();
// The account wipe: clears what the helper holds, then stops its service.
void wipe_helper_state();

// The helper's last answer to this installation's token was "denied".
bool helper_token_denied();

// What the client reaches the helper through; tests put their own in place.
struct IpcTransport {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<HelperPort()> present;  // who holds the port
  std::function<IpcReply(const std::string& token, const std::string& request)> exchange;
  std::function<void()> stop_service;
};
IpcTransport default_ipc_transport();
void set_ipc_transport_for_testing(IpcTransport transport);  // default_ipc_transport() to restore
// Empties the caches and the flags (tests).
void reset_ipc_client_for_testing();

}  // namespace hl::helper_client
