/*
 * Helpers for reading a LAN request and building its reply: header lookup, path and peer address
 * extraction, ready-made replies and status phrases. They keep no state, and the functions
 * returning views point into the caller's text, which must outlive them.
 */
#include "server/lan_http.hpp"

#include <algorithm>
#include <cctype>

namespace hl::server {

bool iequals(std::string_view a, std::string_view b) {
  // Taken as unsigned char because std::tolower is undefined for negative values other than EOF.
  return a.size() == b.size() && std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// With a repeated header the first one wins.
std::optional<std::string> LanRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

std::string_view LanRequest::path() const {
  std::string_view t = target;
  // Without a '?' find gives npos, and substr then returns the whole target.
  return t.substr(0, t.find('?'));
}

std::string_view peer_address(std::string_view peer) {
  // The last colon starts the port, so "[fe80::1c:2]:61000" gives "[fe80::1c:2]" and then loses
  // its brackets.
  const std::size_t colon = peer.rfind(':');
  std::string_view address = colon == std::string_view::npos ? peer : peer.substr(0, colon);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
  return address;
}

LanReply LanReply::json(int status, std::string body) {
  return {.status = status, .content_type = "application/json", .body = std::move(body), .headers = {}};
}

LanReply LanReply::empty(int status) { return {.status = status, .content_type = "", .body = "", .headers = {}}; }

LanReply LanReply::text(int status, std::string body) {
  return {.status = status, .content_type = "text/plain; charset=utf-8", .body = std::move(body), .headers = {}};
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    // An unlisted status gets an empty phrase.
    default: return "";
  }
}

}  // namespace hl::server
