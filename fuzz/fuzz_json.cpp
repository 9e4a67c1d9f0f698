// The strict JSON reader on any text: it answers a value or an error, and a
// value it accepted reads back the same after writing.

#include <cstdlib>

#include "core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = hl::parse_json(text);
  if (!value) return 0;
  const std::string written = value->dump();
  auto again = hl::parse_json(written);
  if (!again || *again != *value) std::abort();
  return 0;
}
