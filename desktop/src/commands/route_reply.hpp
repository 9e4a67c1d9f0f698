#pragma once

// What a LAN handler of this program's PC-control and clipboard routes
// answers: a status and a JSON body (empty for a reply without a body, such as
// 204). The LAN server sends it with Content-Type application/json when the
// body is not empty.

#include <string>

namespace hl {

struct RouteReply {
  int status = 200;
  std::string body;

  bool operator==(const RouteReply&) const = default;
};

}  // namespace hl
