#pragma once

// The loopback line protocol the desktop program speaks to the helper, per TCP
// connection on 127.0.0.1: the helper's challenge line ("challenge <64 hex
// digits>"), one request line ("<proof> <nonce> <request>") and one reply
// line ("<reply proof> <reply>", the reply being "ok", "ok <payload>" or
// "err"; or a bare "denied" or "err" where no token was proven). The proof is
// the token's MAC over the challenge and the request (core/ipc_proof.hpp):
// the token itself never travels, so a program that took the port while the
// helper was away learns nothing that would open the helper. The reply proof
// is the helper's MAC, with the key that proved the request, over the
// challenge, the desktop program's nonce, the request and the reply: only the
// helper can tell the desktop program that something was done.
//
// Tokens: while ipc.tokens holds digests, a proof is accepted when it was made
// with one of them; before the first setup (no ipc.tokens, and no record of a
// setup beside the program) only a proof of the shared legacy token is; an
// ipc.tokens without a usable digest, or one missing after a setup, admits none.
// Every accepted request stamps APP_CONTACT.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hl::helper {

inline constexpr std::string_view kCapsReply = "ok sealed-queue device-cred config-ipc api-power";

// The whole protocol for one line on the connection that was sent
// `challenge` (its hexadecimal digits): the reply line without its line feed,
// or none when the connection is to be closed without one (bytes that are not
// UTF-8).
std::optional<std::string> answer_request_line(std::string_view challenge, std::string_view line);

// The key (a token's digest) with which the proof was made for this
// challenge and request, when the token rules accept it; none otherwise.
std::optional<std::string> accepted_token_key(std::string_view challenge, std::string_view proof,
                                              std::string_view request);
// The line carries an accepted proof.
bool line_has_accepted_proof(std::string_view challenge, std::string_view line);

// IPC_TOKENS and IPC_SHARED_TOKEN_ACCEPTED from ipc.tokens, with the log line
// that says which rule holds; the worker's start step.
void load_ipc_token_rules();

// {"config": helper.json exists, "log": its last 20 lines, "version": "0.2.7"}.
std::string diag_json();

// The listener. Connections are served side by side, at most 32 at a time and
// 8 of one local account; each is sent its challenge once it is admitted and
// must deliver its line within a second of that. Each connection is accepted
// by a door of its own (two threads, taking what the kernel has queued at
// each wake) that looks its account up first (the kernel's socket
// diagnostics, for its one socket), so no connection is closed before its
// account is known: a flood of another account's connections costs that
// account's share, and the desktop program's connections still come in.
// Once an account has proven a request (the desktop program), another
// account already at its share is closed at the door and counted as dropped,
// so its flood never reaches the serving thread. When there is no room, the
// oldest connection still without its line gives way (of the same account
// first, else of the account holding the most); the share of the account
// that last proved a request is kept for it. The request that arrived is
// answered whatever other connections do. Requests are carried out one after
// the other.
class IpcServer {
 public:
  // Binds 127.0.0.1:port (0 picks a free port) with the system's largest
  // backlog. The error is the system's text.
  static std::expected<IpcServer, std::string> bind(std::uint16_t port);
  IpcServer(IpcServer&&) noexcept;
  IpcServer& operator=(IpcServer&&) noexcept;
  ~IpcServer();

  std::uint16_t port() const;
  // Serves on this thread until stop() (a failed accept is ignored).
  void serve();
  // Ends serve(); safe from any thread.
  void stop();

 private:
  struct Impl;
  explicit IpcServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The configured port, bound for serve(); a port that is taken is tried again
// for a few seconds. None when it stays taken (logged): the helper then stops,
// as nothing could reach it.
std::optional<IpcServer> bind_ipc_server();

}  // namespace hl::helper
