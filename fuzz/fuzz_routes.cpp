// The route table with its checks in front (path, method, body, headers) and
// CORS, on a request made of the input: the method, the target, then
// "name: value" header lines up to an empty line, then the body.

#include "app/features.hpp"
#include "server/routes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The program's rows, as start-up registers them.
  static const bool registered = [] {
    hl::server::register_routes(hl::app::lan_routes());
    return true;
  }();
  (void)registered;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto line = [&]() {
    const auto end = in.find('\n');
    std::string_view l = in.substr(0, end);
    in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
    return std::string(l);
  };
  hl::server::LanRequest request;
  request.method = line();
  request.target = line();
  while (!in.empty()) {
    std::string header = line();
    if (header.empty()) break;
    const auto colon = header.find(':');
    request.headers.emplace_back(header.substr(0, colon),
                                 colon == std::string::npos ? std::string() : header.substr(colon + 1));
  }
  request.body = std::string(in);
  request.peer_is_loopback = size % 2 == 0;
  (void)hl::server::body_limit_for(request.method, request.target);
  (void)hl::server::handle_lan_request(request, [](const hl::server::RoutedRequest& routed) {
    return std::optional<hl::server::LanReply>(hl::server::LanReply::json(200, routed.param));
  });
  return 0;
}
