// The "HTML Format" reader on any bytes: a fragment is valid UTF-8, and the
// block we write around it gives it back.

#include <cstdlib>

#include "clipboard/formats.hpp"
#include "core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fragment = hl::extract_html_fragment(hl::ByteView(data, size));
  if (!fragment) return 0;
  if (!hl::json_detail::utf8_valid(*fragment)) std::abort();
  if (fragment->find("<!--EndFragment-->") == std::string::npos &&
      hl::extract_html_fragment(hl::as_bytes(hl::build_cf_html(*fragment))) != fragment)
    std::abort();
  return 0;
}
