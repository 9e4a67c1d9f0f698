/*
 * Decides whether a request may open the mirror viewer, and holds the handler registered for
 * viewers. The guard takes the token from the request's query and compares it with the one this
 * process drew; a refusal is logged. The handler is set and fetched apart from that check, which
 * never consults it.
 */
#include "server/lan_routes.hpp"

#include <array>

#include "core/global.hpp"
#include "core/encoding.hpp"
#include "logging/unproven.hpp"
#include "platform/page_bridge.hpp"
#include "platform/random.hpp"
#include "server/viewer_socket.hpp"

namespace hl::server {
namespace {

Global<MirrorViewerHandler> VIEWER_HANDLER;

// The value of one key of the target's query ("/mirror/view?token=x"), not
// decoded: the token is hexadecimal.
std::optional<std::string_view> query_value(std::string_view target, std::string_view key) {
  // For "/mirror/view?a=1&token=x" the first pass skips "a=1" and the second returns "x". The
  // first match wins, a key without "=" is passed over, and the result points into target, which
  // must outlive it.
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) return pair.substr(eq + 1);
  }
  return std::nullopt;
}

bool viewer_token_presented(const LanRequest& request) {
  auto presented = query_value(request.target, "token");
  // An empty "?token=" is refused before the comparison, so it cannot match the empty token left
  // by a failed draw.
  return presented && !presented->empty() && platform::tokens_equal(*presented, mirror_viewer_token());
}

}  // namespace

void set_mirror_viewer_handler(MirrorViewerHandler handler) { VIEWER_HANDLER.set(std::move(handler)); }

MirrorViewerHandler mirror_viewer_handler() { return VIEWER_HANDLER.get(); }

std::string mirror_viewer_token() {
  // Initialised once, even with concurrent first callers; a failed draw is therefore kept too, not
  // retried. 32 bytes give 64 hex digits.
  static const std::string token = [] {
    std::array<std::uint8_t, 32> raw{};
    if (!platform::fill_random(raw)) return std::string();
    return hex_lower(ByteView(raw.data(), raw.size()));
  }();
  return token;
}

bool mirror_viewer_admitted(const LanRequest& request) {
  auto origin = request.header("origin");
  if (request.peer_is_loopback && origin && viewer_origin_allowed(*origin) && viewer_token_presented(request))
    return true;
  // Anyone on the LAN can ask: summed up, the origin cut.
  note_unproven("mirror viewer refused", "🔒 mirror viewer refused: remote=" + request.peer.value_or("None") +
                                             " origin=" + (origin ? "\"" + peer_text(*origin) + "\"" : std::string("None")));
  return false;
}

}  // namespace hl::server
