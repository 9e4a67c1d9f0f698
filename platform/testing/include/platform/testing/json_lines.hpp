#pragma once

// For tests' stand-ins that report to the test as one JSON object a line on a
// pipe: reads `fd` until it closes, handing each whole line that parses to
// `each` (a line that doesn't parse is skipped; a line cut by the close is
// dropped).

#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

namespace hl::platform::testing {

template <typename Each>
void read_json_lines(int fd, Each&& each) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return;
    buf.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
      auto j = nlohmann::json::parse(buf.substr(0, nl), nullptr, false);
      buf.erase(0, nl + 1);
      if (!j.is_discarded()) each(std::move(j));
    }
  }
}

}  // namespace hl::platform::testing
