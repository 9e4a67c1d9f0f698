// The LAN token's text form and the device id check on any text.

#include <cstdlib>

#include "server/lan_token.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)hl::server::parse_lan_token(text);
  if (auto owned = hl::server::lan_token_from_header(text)) (void)hl::server::parse_lan_token(*owned);
  (void)hl::server::valid_device_id(text);
  return 0;
}
