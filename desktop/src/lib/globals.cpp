#include "lib/globals.hpp"

#include "lib/account.hpp"

#include <chrono>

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
  if (!session || session->jwt.empty()) return std::nullopt;
  return session->jwt;
}

std::optional<std::string> account_user_id() {
  auto session = AUTH_SESSION.get();
  if (!session || session->user_id.empty()) return std::nullopt;
  return session->user_id;
}

}  // namespace hl
