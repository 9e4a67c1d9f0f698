/*
 * Formats the system clock's current time as UTC text.
 */
#include "utc_text.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace hl::platform {

std::string utc_now_text() {
  using namespace std::chrono;
  // One reading gives both parts, so they cannot disagree: 1500 ms becomes second 1 and ".500".
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

}  // namespace hl::platform
