#pragma once

// A LAN request and reply as the route table sees them: plain values, so that
// routing, the checks in front of each route and the handlers can be tested
// without a socket.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hl::server {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct LanRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query as received ("/download_info?x=1")
  HeaderList headers;  // names as received
  std::string body;
  std::optional<std::string> peer;  // "address:port" of the peer, when known
  bool peer_is_loopback = false;
  // Whether the peer still waits for the answer, asked at the moment it is
  // called: false once it has closed its side of the connection (a phone that
  // gave up on the request and told its user it failed). Unset: waiting.
  std::function<bool()> peer_waiting;

  bool still_waited() const { return !peer_waiting || peer_waiting(); }
  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // The target without its query.
  std::string_view path() const;
};

struct LanReply {
  int status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  HeaderList headers;  // extra headers (CORS)
  // The request carried a LAN token that passed, or a sealed body that opened:
  // the connection it came on has proven itself the paired phone's (not sent
  // on the wire).
  bool authenticated = false;
  // The connection is closed once the reply has gone (its peer has gone).
  bool close_after = false;

  static LanReply json(int status, std::string body);
  static LanReply empty(int status);
  // The framework's short reason text as a plain-text body.
  static LanReply text(int status, std::string body);
};

// The address of an "address:port" peer text ("[v6]:port" without brackets).
std::string_view peer_address(std::string_view peer);

// ASCII case-insensitive comparison of header names and similar tokens.
bool iequals(std::string_view a, std::string_view b);

// The standard reason phrase ("Not Found"), or "" for an unknown status.
std::string_view reason_phrase(int status);

}  // namespace hl::server
