#include "lib/globals.hpp"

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

}  // namespace hl
