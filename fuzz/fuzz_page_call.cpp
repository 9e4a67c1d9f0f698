// The page bridge's reading of one command call (a WebSocket text message).

#include "page_call.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)hl::platform::parse_call(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
