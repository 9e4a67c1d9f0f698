#pragma once

// The backend a test binary's product code reaches: a loopback HttpPeer
// whose address the settings hold. The settings are read once per process,
// so a binary that uses it names it before its first test (a global test
// environment) and the same peer serves until the process ends.

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/http_peer.hpp"

namespace hl::test_support {

inline HttpPeer& settings_backend() {
  static HttpPeer* const peer = [] {
    auto* made = new HttpPeer();  // serves until the process ends
    ::setenv("VITE_SUPABASE_URL", made->url().c_str(), 1);
    ::setenv("VITE_SUPABASE_PUBLISHABLE_DEFAULT_KEY", "pk", 1);
    return made;
  }();
  return *peer;
}

// Makes the backend before the first test and hands it to `*out`.
class SettingsBackendEnvironment : public ::testing::Environment {
 public:
  explicit SettingsBackendEnvironment(HttpPeer** out = nullptr) : out_(out) {}
  void SetUp() override {
    HttpPeer& peer = settings_backend();
    if (out_) *out_ = &peer;
  }

 private:
  HttpPeer** out_;
};

}  // namespace hl::test_support
