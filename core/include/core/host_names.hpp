#pragma once

// Whether a request's Host header names this server. A web page that a DNS
// rebinding has pointed at one of our ports sends its own site's name as the
// Host (the browser does, whatever address the name now resolves to), so a
// server that answers only the names it is reached by never answers such a
// page. Used by every HTTP door the programs open (the LAN server, the page
// bridge).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hl {

// True when `host` is one of `names` (an IPv4 literal or a host name; names
// compared without regard to case or to one trailing dot), followed by
// `port` or by no port at all. A request without a Host header passes: it
// names no other server, and a browser always sends one. Anything else
// (another name, another port, a bracketed IPv6 literal not in `names`,
// text that is not a host) is refused.
bool host_names_server(const std::optional<std::string_view>& host, std::span<const std::string> names,
                       std::uint16_t port);

}  // namespace hl
