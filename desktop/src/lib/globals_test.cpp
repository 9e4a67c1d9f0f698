/*
 * Checks the globals' starting values, event delivery with and without a stored handle, and the
 * time stamp format at each fraction length.
 */
#include "lib/globals.hpp"

#include <gtest/gtest.h>

namespace hl {
namespace {

struct RecordingHandle : platform::AppHandle {
  std::vector<std::pair<std::string, std::string>> events;
  void emit(std::string_view event, std::string_view payload) override { events.emplace_back(event, payload); }
};

// Holds only while nothing earlier in the same process has changed these globals.
TEST(Globals, InitialValues) {
  EXPECT_TRUE(SIGNED_OUT.get());
  EXPECT_FALSE(AUTH_SESSION.get());
  EXPECT_EQ(LAN_IP.get(), "");
  EXPECT_FALSE(MDNS_ACTIVE.get());
}

TEST(Globals, EmitEventWithoutHandleDoesNothing) {
  APP_HANDLE.set(nullptr);
  emit_event("hl:presence", "{}");
  auto handle = std::make_shared<RecordingHandle>();
  APP_HANDLE.set(handle);
  emit_event("hl:paired", R"({"a":1})");
  // Drops the global's reference; the local pointer keeps the recorder alive for the checks below,
  // which also show that the earlier event was not queued.
  APP_HANDLE.set(nullptr);
  ASSERT_EQ(handle->events.size(), 1u);
  EXPECT_EQ(handle->events[0].first, "hl:paired");
  EXPECT_EQ(handle->events[0].second, R"({"a":1})");
}

TEST(Rfc3339, FractionsAsNeeded) {
  EXPECT_EQ(rfc3339_utc(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(rfc3339_utc(1'767'323'045'123'000'000), "2026-01-02T03:04:05.123+00:00");
  EXPECT_EQ(rfc3339_utc(1'767'323'045'123'456'000), "2026-01-02T03:04:05.123456+00:00");
  EXPECT_EQ(rfc3339_utc(1'767'323'045'123'456'789), "2026-01-02T03:04:05.123456789+00:00");
  // 123'456'700 is not a multiple of 1'000, so all nine digits stay, trailing zeros included.
  EXPECT_EQ(rfc3339_utc(1'740'816'930'123'456'700), "2025-03-01T08:15:30.123456700+00:00");
  EXPECT_EQ(rfc3339_utc(-1), "1969-12-31T23:59:59.999999999+00:00");
}

}  // namespace
}  // namespace hl
