#pragma once

// What a feature's LAN handler answers: a status and a JSON body (empty for a
// reply without a body, such as 204). The LAN server sends it with
// Content-Type application/json when the body is not empty.

#include <string>
#include <string_view>

#include "server/lan_http.hpp"

namespace hl::server {

struct RouteReply {
  int status = 200;
  std::string body;

  bool operator==(const RouteReply&) const = default;
};

// status {"error": error, "success": false}.
RouteReply error_reply(int status, std::string_view error);

// As the LAN server sends it.
LanReply lan_reply(RouteReply reply);

}  // namespace hl::server

namespace hl {
using server::RouteReply;
}  // namespace hl
