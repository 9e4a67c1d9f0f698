// The page bridge's reading of what a page sends: one command call (a
// WebSocket text message) and the body of POST /deep-link.

#include "page_call.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)hl::platform::parse_call(text);
  (void)hl::platform::parse_deep_links(text);
  return 0;
}
