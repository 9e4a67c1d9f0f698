#include "helper_client/ipc_client.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <mutex>

#include "core/encoding.hpp"
#include "core/global.hpp"
#include "core/ipc_proof.hpp"
#include "helper_client/service_control.hpp"
#include "ipc_token/ipc_token.hpp"
#include "logging/console.hpp"
#include "platform/random.hpp"
#include "platform/tcp_table.hpp"
#include "state/env.hpp"

namespace hl::helper_client {
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint16_t kDefaultPort = 52999;

// HELPER_PRESENT_CACHE and HELPER_CAPS_CACHE: the last answers and when they
// were taken; HELPER_TOKEN_DENIED and HELPER_PORT_TAKEN (the last look at the
// port found another account there): lock-free flags.
Global<std::optional<std::pair<HelperPort, Clock::time_point>>> HELPER_PRESENT_CACHE;
Global<std::optional<std::pair<std::string, Clock::time_point>>> HELPER_CAPS_CACHE;
std::atomic<bool> HELPER_TOKEN_DENIED{false};
std::atomic<bool> HELPER_PORT_TAKEN{false};

Global<IpcTransport> TRANSPORT{default_ipc_transport()};

// Records what the last look at the port found; the sentence is said when a
// stranger is first seen there, not at every look while it stays.
void note_port_taken(bool taken) {
  if (taken && !HELPER_PORT_TAKEN.exchange(true)) say_warn(port_taken_sentence(helper_ipc_port()));
  if (!taken) HELPER_PORT_TAKEN.store(false);
}

// The presence answer may be kept for a while: it only spares the service
// manager's query. What a connection reaches is checked on each connection.
bool present(const IpcTransport& t) {
  const auto now = t.now();
  auto cached = HELPER_PRESENT_CACHE.get();
  HelperPort answer;
  if (cached && now - cached->second < kPresenceLifetime) {
    answer = cached->first;
  } else {
    answer = t.present();
    HELPER_PRESENT_CACHE.set(std::make_pair(answer, t.now()));
  }
  note_port_taken(answer == HelperPort::another_account);
  return answer == HelperPort::helper;
}

// One exchange through the transport; a connection that reached another
// account brings no reply and marks the port as taken.
std::optional<std::string> exchange(const IpcTransport& t, const std::string& token, const std::string& request) {
  auto reply = t.exchange(token, request);
  if (!reply) {
    if (reply.error() == NoReply::port_taken) {
      note_port_taken(true);
      // The next request looks at the port afresh instead of trusting a kept "present".
      HELPER_PRESENT_CACHE.set(std::nullopt);
    }
    return std::nullopt;
  }
  note_port_taken(false);
  return *reply;
}

}  // namespace

std::uint16_t helper_ipc_port() {
  const std::string text = env_or_baked("HL_HELPER_IPC_PORT", "52999");
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || v > 65535) return kDefaultPort;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  return v >= 1 && v <= 65535 ? static_cast<std::uint16_t>(v) : kDefaultPort;
}

std::string port_taken_sentence(std::uint16_t port) {
  return "The helper can't be reached because another program holds its port (127.0.0.1:" + std::to_string(port) + ").";
}

std::optional<std::string> helper_port_taken() {
  if (!HELPER_PORT_TAKEN.load()) return std::nullopt;
  return port_taken_sentence(helper_ipc_port());
}

namespace {

// Waits until the socket is ready for `events` or the time-out passes.
bool wait_ready(int fd, short events, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

// Who holds the other end of the connection `fd` to 127.0.0.1:port, asked
// of the kernel for that one socket. A connection that no process has
// accepted yet is asked about again until `until`: its account is known only
// once a process holds it (the kernel keeps the listener's account on a
// queued connection, and an older kernel none at all).
std::expected<void, NoReply> check_other_end(int fd, std::uint16_t port, Clock::time_point until) {
  for (;;) {
    if (auto end = platform::tcp_peer_owner(fd); end && end->held)
      return helper_account(end->uid) ? std::expected<void, NoReply>() : std::unexpected(NoReply::port_taken);
    if (Clock::now() >= until) break;
    ::poll(nullptr, 0, 1);
  }
  // Never accepted: a stranger's listener that leaves it waiting says who it is too.
  if (auto listener = platform::tcp_listener_owner(platform::loopback_endpoint(port));
      listener && !helper_account(listener->owner.uid))
    return std::unexpected(NoReply::port_taken);
  return std::unexpected(NoReply::unanswered);
}

// The kernel sends a SYN that went unanswered again only after a second,
// past the whole connect budget; a listener whose queue overflowed (another
// account's flood at the helper's port) drops it and has room again a moment
// later. So a connect still unanswered after this long is begun afresh, with
// a new SYN, while the budget lasts.
constexpr auto kConnectAttempt = std::chrono::milliseconds(100);

// A socket connected to 127.0.0.1:port by `until`, or -1 (refused, or never
// answered in time).
int connect_by(std::uint16_t port, Clock::time_point until) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (wait_ready(fd, POLLOUT, std::min(left, kConnectAttempt))) {
      int error = 0;
      socklen_t len = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) return fd;
      ::close(fd);  // refused: nothing listens
      return -1;
    }
    ::close(fd);
    if (Clock::now() >= until) return -1;
  }
}

// Writes all of `bytes` within the write time-out.
bool send_all(int fd, std::string_view bytes) {
  const auto until = Clock::now() + kWriteTimeout;
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLOUT, left)) continue;
    return false;
  }
  return true;
}

// Reads into `received` until it holds a line feed, or more than the reply
// limit has arrived; each read waits up to the read time-out, and an error,
// the time-out or the end of the stream ends it.
void read_line(int fd, std::string& received) {
  std::array<char, 4096> buf{};
  while (received.size() <= kReplyLimit && received.find('\n') == std::string::npos) {
    if (!wait_ready(fd, POLLIN, kReadTimeout)) break;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    received.append(buf.data(), static_cast<std::size_t>(n));
  }
}

// What the helper answered, as far as it counts: the reply it proved with the
// key for this challenge, nonce and request; else a bare refusal, which
// needs no proof because it makes nothing count as done (and a helper that
// refused the token has no key to prove it with); else nothing.
IpcReply read_reply(std::string_view received, const std::string& key, const std::string& challenge,
                    const std::string& nonce, std::string_view request) {
  if (auto proven = open_ipc_reply_line(received, key, challenge, nonce, request)) return *proven;
  const std::string_view bare = trim_unicode_space(received);
  if (bare == "denied" || bare == "err") return std::string(bare);
  return std::unexpected(NoReply::unproven);
}

// One exchange over a plain socket: every failure, running out of descriptors
// included, is a return value, never an exception. The helper speaks first,
// with this connection's challenge; the token goes nowhere, only its proof
// for that challenge and this request (core/ipc_proof.hpp), so whoever holds
// the other end learns nothing that would open the helper. Its reply counts
// only with its proof over this program's nonce.
IpcReply roundtrip(const std::string& token, const std::string& request, std::uint16_t port) {
  const auto no_reply = std::unexpected(NoReply::unanswered);
  std::array<std::uint8_t, kIpcNonceBytes> nonce_bytes{};
  if (!platform::fill_random(nonce_bytes)) return no_reply;
  const std::string nonce = hex_lower(nonce_bytes);
  const auto connect_until = Clock::now() + kConnectTimeout;
  const int fd = connect_by(port, connect_until);
  if (fd < 0) return no_reply;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (auto checked = check_other_end(fd, port, connect_until); !checked) return std::unexpected(checked.error());
  std::string received;
  read_line(fd, received);
  const auto newline = received.find('\n');
  if (newline == std::string::npos) return no_reply;
  auto challenge = parse_ipc_challenge_line(std::string_view(received).substr(0, newline));
  if (!challenge) return no_reply;
  const std::string_view trimmed = trim_unicode_space(request);
  const std::string key = ipc_token_key(token);
  if (!send_all(fd, ipc_proof(key, *challenge, trimmed) + " " + nonce + " " + std::string(trimmed) + "\n"))
    return no_reply;
  // Bytes after the challenge's line feed are the start of the reply.
  received.erase(0, newline + 1);
  read_line(fd, received);
  if (received.empty()) return no_reply;
  return read_reply(utf8_lossy(received), key, *challenge, nonce, trimmed);
}

}  // namespace

IpcReply helper_ipc_roundtrip(const std::string& token, const std::string& request, std::uint16_t port) {
  // Out of memory: no reply, as for a helper that does not answer; never an
  // exception that would end the calling thread and with it the program.
  try {
    return roundtrip(token, request, port);
  } catch (const std::exception&) {
    return std::unexpected(NoReply::unanswered);
  }
}

IpcTransport default_ipc_transport() {
  return IpcTransport{
      .now = [] { return Clock::now(); },
      .present = [] { return helper_ipc_listening(helper_ipc_port()); },
      .exchange = [](const std::string& token, const std::string& request) {
        return helper_ipc_roundtrip(token, request, helper_ipc_port());
      },
      .stop_service = [] { stop_helper_service(); },
  };
}

void set_ipc_transport_for_testing(IpcTransport transport) { TRANSPORT.set(std::move(transport)); }

void reset_ipc_client_for_testing() {
  reset_helper_client_cache();
  HELPER_TOKEN_DENIED.store(false);
  HELPER_PORT_TAKEN.store(false);
}

bool helper_token_denied() { return HELPER_TOKEN_DENIED.load(); }

std::optional<std::string> helper_ipc_request(const std::string& request) {
  const IpcTransport t = TRANSPORT.get();
  if (!present(t)) return std::nullopt;
  auto reply = exchange(t, helper_ipc_token(), request);
  if (!reply) return std::nullopt;
  HELPER_TOKEN_DENIED.store(*reply == "denied");
  return reply;
}

std::optional<std::string> helper_queue_key_request(const std::string& pc, const Key32& key) {
  Nonce12 nonce{};
  if (!platform::fill_random(nonce)) return std::nullopt;
  auto sealed = seal_ipc_queue_key(ipc_token_key(helper_ipc_token()), pc, key, nonce);
  if (!sealed) return std::nullopt;
  return helper_ipc_request("qkey " + pc + " " + *sealed);
}

bool query_helper_caps(const std::string& word) {
  const IpcTransport t = TRANSPORT.get();
  std::optional<std::string> list;
  if (auto cached = HELPER_CAPS_CACHE.get()) {
    const auto lifetime = cached->first.empty() ? kEmptyCapsLifetime : kCapsLifetime;
    if (t.now() - cached->second < lifetime) list = cached->first;
  }
  if (!list) {
    auto reply = helper_ipc_request("caps");
    if (!reply) return false;
    list = reply->size() >= 3 && reply->starts_with("ok ") ? reply->substr(3) : std::string();
    HELPER_CAPS_CACHE.set(std::make_pair(*list, t.now()));
  }
  for (std::string_view w : split_unicode_space(*list))
    if (w == word) return true;
  return false;
}

bool helper_takes_commands() { return query_helper_caps("api-power"); }

bool helper_power_request(const std::string& word) {
  if (!helper_takes_commands()) return false;
  auto reply = helper_ipc_request(word);
  return reply && reply->size() >= 2 && reply->starts_with("ok");
}

std::optional<nlohmann::json> helper_diag() {
  if (!query_helper_caps("config-ipc")) return std::nullopt;
  auto reply = helper_ipc_request("diag");
  if (!reply || !reply->starts_with("ok ")) return std::nullopt;
  auto value = nlohmann::json::parse(reply->substr(3), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

void reset_helper_client_cache() {
  HELPER_CAPS_CACHE.set(std::nullopt);
  HELPER_PRESENT_CACHE.set(std::nullopt);
}

void wipe_helper_state() {
  if (query_helper_caps("config-ipc")) (void)helper_ipc_request("config-clear");
  if (query_helper_caps("sealed-queue")) (void)helper_ipc_request("qkey-clear");
  if (query_helper_caps("device-cred")) (void)helper_ipc_request("cred-clear");
  TRANSPORT.get().stop_service();
}

}  // namespace hl::helper_client
