/*
 * Reads each setting from the environment at every call, with a build-time default behind it;
 * nothing is cached, so a changed variable counts from the next call.
 */
#include "main/settings.hpp"

#include <cstdlib>

#ifndef HL_HELPER_API_BASE
#define HL_HELPER_API_BASE "http://127.0.0.1:54321"
#endif
#ifndef HL_HELPER_LEGACY_TOKEN
#define HL_HELPER_LEGACY_TOKEN "hl-helper-shared-v1-ipc"
#endif

namespace hl::helper {

namespace {

std::string setting(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

}  // namespace

std::string api_base() {
  std::string base = setting("HL_HELPER_API_BASE", HL_HELPER_API_BASE);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::uint16_t ipc_port() {
  const std::string text = setting("HL_HELPER_IPC_PORT", "52999");
  unsigned long v = 0;
  for (char c : text) {
    // The range test comes before the next digit is added, so v stays below 655,360 however long
    // the text is: 70000 passes the loop and fails the last test, 700001 stops here.
    if (c < '0' || c > '9' || v > 65535) return 52999;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  return v >= 1 && v <= 65535 ? static_cast<std::uint16_t>(v) : 52999;
}

std::string legacy_ipc_token() { return setting("HL_HELPER_LEGACY_TOKEN", HL_HELPER_LEGACY_TOKEN); }

}  // namespace hl::helper
