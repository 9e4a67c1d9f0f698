#pragma once

// The backend the mirroring status posts go to in the ancs tests: a loopback
// server whose address the settings hold. The settings are read once per
// process, so the address is set before the first test.

#include <gtest/gtest.h>

#include "testing/settings_backend.hpp"

namespace hl::ancs::testing {

inline constexpr const char* kStatusPath = "/rest/v1/rpc/update_ancs_status";

inline test_support::HttpPeer& status_backend() { return test_support::settings_backend(); }

class StatusBackendEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { status_backend().script(kStatusPath, {.status = 204}); }  // every phase accepted
};
inline const auto* const kStatusBackendEnvironment = ::testing::AddGlobalTestEnvironment(new StatusBackendEnvironment);

}  // namespace hl::ancs::testing
