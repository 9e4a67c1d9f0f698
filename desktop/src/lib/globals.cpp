/*
 * Sends events to the page, reads the signed-in account and formats UTC time stamps. The account
 * readers work on a copy of AUTH_SESSION, and rfc3339_utc builds on utc_date_time.
 */
#include "lib/globals.hpp"

#include "lib/account.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace hl {

void emit_event(std::string_view name, std::string_view payload_json) {
  APP_HANDLE.read([&](const std::shared_ptr<platform::AppHandle>& handle) {
    if (handle) handle->emit(name, payload_json);
  });
}

std::int64_t unix_seconds_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> account_token() {
  auto session = AUTH_SESSION.get();
  // An empty token counts as signed out, so callers never receive an empty string.
  if (!session || session->jwt.empty()) return std::nullopt;
  return session->jwt;
}

std::optional<std::string> account_user_id() {
  auto session = AUTH_SESSION.get();
  if (!session || session->user_id.empty()) return std::nullopt;
  return session->user_id;
}

std::string utc_date_time(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[96];
  // tm counts years from 1900 and months from 0, hence the two additions.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string rfc3339_utc(std::int64_t unix_nanos) {
  std::int64_t secs = unix_nanos / 1'000'000'000;
  std::int64_t frac = unix_nanos % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 borrow a second: -1 gives secs 0 and frac
  // -1, which become -1 and 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::string out = utc_date_time(secs);
  char digits[32];
  if (frac == 0) {
  } else if (frac % 1'000'000 == 0) {
    std::snprintf(digits, sizeof digits, ".%03lld", static_cast<long long>(frac / 1'000'000));
    out += digits;
  } else if (frac % 1'000 == 0) {
    std::snprintf(digits, sizeof digits, ".%06lld", static_cast<long long>(frac / 1'000));
    out += digits;
  } else {
    std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(frac));
    out += digits;
  }
  return out + "+00:00";
}

}  // namespace hl
