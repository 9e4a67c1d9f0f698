#pragma once

// The backend the mirroring status posts go to in the ancs tests: a loopback
// server whose address the settings hold. The settings are read once per
// process, so the address is set before the first test.

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/http_peer.hpp"

namespace hl::ancs::testing {

inline constexpr const char* kStatusPath = "/rest/v1/rpc/update_ancs_status";

inline test_support::HttpPeer& status_backend() {
  static auto* peer = new test_support::HttpPeer();  // serves until the process ends
  return *peer;
}

class StatusBackendEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("VITE_SUPABASE_URL", status_backend().url().c_str(), 1);
    ::setenv("VITE_SUPABASE_PUBLISHABLE_DEFAULT_KEY", "pk", 1);
    status_backend().script(kStatusPath, {.status = 204});  // every phase accepted
  }
};
inline const auto* const kStatusBackendEnvironment = ::testing::AddGlobalTestEnvironment(new StatusBackendEnvironment);

}  // namespace hl::ancs::testing
