/*
 * Drives the session functions directly against the fixture's hand-moved clock and recording
 * window, so no test waits for real time. The clock starts at Unix second 1'800'000'000 and
 * advance moves the wall and monotonic readings together, which makes the time stamps in the
 * expected JSON exact. Printed lines are captured with stdout_of and events are read back from the
 * window. The watchdog is tested through single ticks, not through its loop.
 */
#include "mirror/session.hpp"

#include "core/json.hpp"
#include "mirror/testing/test_support.hpp"
#include "pairing_session/phone_presence.hpp"

namespace hl::mirror {
namespace {

using namespace std::chrono_literals;
using testing::MirrorFixture;
using server::testing::stdout_of;

// What a default MirrorStatus serialises to. It is compared as text, so the order of the fields
// counts too.
constexpr const char* kInactive =
    R"({"active":false,"device_name":null,"orientation":null,"width":null,"height":null,"fps":null,"started_at":null,"last_frame_at":null})";

// Sound plays at full volume until the window sets one.
TEST(MirrorVolume, StartsFull) { EXPECT_EQ(MirrorFeature().MIRROR_VOLUME.get(), 1.0f); }

class MirrorSessionTest : public MirrorFixture {
 protected:
  // Leaving out the last argument builds metadata that says nothing about pausing, which differs
  // from passing false.
  MirrorMetadata meta(std::string orientation, std::uint32_t w, std::uint32_t h, std::uint32_t fps,
                      std::optional<bool> paused = std::nullopt) {
    return MirrorMetadata{.orientation = std::move(orientation), .width = w, .height = h, .fps = fps, .paused = paused};
  }
};

TEST_F(MirrorSessionTest, WatchdogLimits) {
  struct Case {
    std::string name;
    std::optional<bool> paused;             // metadata's paused flag, none: no metadata
    std::chrono::milliseconds silence;
    bool ends;
  };
  // The cases sit on both sides of each limit: 30 s and 600 s are still kept, and the next whole
  // second ends the session.
  const std::vector<Case> cases = {
      {"30 s of silence is kept", std::nullopt, 30'000ms, false},
      {"30.999 s is still 30 whole seconds", std::nullopt, 30'999ms, false},
      {"31 s ends it", std::nullopt, 31'000ms, true},
      {"paused: 599 s kept", true, 599'000ms, false},
      {"paused: 600 s kept", true, 600'000ms, false},
      {"paused: 601 s ends it", true, 601'000ms, true},
      {"unpaused again: 31 s ends it", false, 31'000ms, true},
  };
  for (const auto& c : cases) {
    start_mirror_session(mirror, 1, "Test iPhone");
    // Metadata also stamps the last frame, but the clock has not moved since the start, so the
    // silence still equals the case's value.
    if (c.paused) apply_mirror_metadata(mirror, meta("portrait", 10, 20, 30, c.paused));
    clock.advance(c.silence);
    // Just the tick is captured, so the line printed by the start does not show up in the
    // comparison.
    std::string printed = stdout_of([&] { EXPECT_EQ(mirror_watchdog_tick(mirror), c.ends) << c.name; });
    EXPECT_EQ(mirror.MIRROR_SESSION.get().has_value(), !c.ends) << c.name;
    EXPECT_EQ(printed, c.ends ? "📺 Mirror session timed out (no frames)\n📺 Mirror session ended\n" : "") << c.name;
    // Clears the session in the cases that kept it; for the others it finds nothing to end.
    end_mirror_session(mirror);
  }
}

TEST_F(MirrorSessionTest, SilenceIsMeasuredOnTheMonotonicClock) {
  start_mirror_session(mirror, 1, "Test iPhone");
  // Heartbeats alone keep a session alive for as long as they come.
  for (int i = 0; i < 100; ++i) {
    // Each gap of 20 s is below the 30 s limit, though the whole run lasts 100 × 20 = 2000 s.
    clock.advance(20s);
    note_mirror_frame(mirror);
    EXPECT_FALSE(mirror_watchdog_tick(mirror));
  }
  // The wall clock jumping a day ahead (or back) means nothing to the watchdog.
  clock.unix += 86'400;
  EXPECT_FALSE(mirror_watchdog_tick(mirror));
  // The clock stood one day ahead, so taking off two days leaves it one day behind.
  clock.unix -= 2 * 86'400;
  EXPECT_FALSE(mirror_watchdog_tick(mirror));
  // The stamp dates from the last frame, after 2000 s of advances and before either jump.
  EXPECT_EQ(mirror.MIRROR_SESSION.get()->last_frame_at, 1'800'000'000 + 2000) << "the status still shows wall-clock time";
  // Counts from the last frame of the loop, because the jumps left the monotonic reading alone.
  clock.advance(31s);
  EXPECT_TRUE(mirror_watchdog_tick(mirror));
}

TEST_F(MirrorSessionTest, StatusFromStartToEnd) {
  EXPECT_EQ(write_compact(get_mirror_status(mirror)), kInactive);
  std::string printed = stdout_of([&] { start_mirror_session(mirror, 7, "Ann's \"phone\""); });
  EXPECT_EQ(printed, "📺 Mirror session started\n");
  const std::string started =
      R"({"active":true,"device_name":"Ann's \"phone\"","orientation":"portrait","width":0,"height":0,"fps":0,"started_at":1800000000,"last_frame_at":1800000000})";
  EXPECT_EQ(write_compact(get_mirror_status(mirror)), started);
  EXPECT_TRUE(mirror_session_is(mirror, 7));
  EXPECT_FALSE(mirror_session_is(mirror, 6));

  clock.advance(3s);
  note_mirror_frame(mirror);
  // The frame passes its wall-clock time on to the phone's presence as well as to the session.
  EXPECT_EQ(LAST_PHONE_HEARTBEAT.get(), 1'800'000'003);
  apply_mirror_metadata(mirror, meta("landscape_left", 2532, 1170, 60));
  apply_mirror_metadata(mirror, meta("landscape_left", 2532, 1170, 60));  // the same again: no event
  clock.advance(2s);
  apply_mirror_metadata(mirror, meta("landscape_left", 2532, 1170, 60, false));  // paused given, unchanged: no event
  EXPECT_EQ(mirror.MIRROR_SESSION.get()->last_frame_at, 1'800'000'005) << "a repeat still stamps the frame";
  apply_mirror_metadata(mirror, meta("landscape_left", 2532, 1170, 60, true));  // paused changes: an event
  apply_mirror_metadata(mirror, meta("landscape_left", 2532, 1170, 60));  // no paused: keeps it
  EXPECT_TRUE(mirror.MIRROR_SESSION.get()->paused);

  printed = stdout_of([&] { end_mirror_session(mirror); });
  EXPECT_EQ(printed, "📺 Mirror session ended\n");
  EXPECT_EQ(stdout_of([&] { end_mirror_session(mirror); }), "") << "no session: nothing printed or emitted";
  EXPECT_EQ(write_compact(get_mirror_status(mirror)), kInactive);
  // The optional stays empty, so this call adds no event to the list checked below.
  apply_mirror_metadata(mirror, meta("portrait", 1, 1, 1));  // without a session: nothing
  EXPECT_FALSE(mirror.MIRROR_SESSION.get());

  const std::string landscape =
      R"({"active":true,"device_name":"Ann's \"phone\"","orientation":"landscape_left","width":2532,"height":1170,"fps":60,"started_at":1800000000,"last_frame_at":1800000003})";
  const std::string paused =
      R"({"active":true,"device_name":"Ann's \"phone\"","orientation":"landscape_left","width":2532,"height":1170,"fps":60,"started_at":1800000000,"last_frame_at":1800000005})";
  // Four events in this order: the start, the new size, the pause and the end. The payloads carry
  // last_frame_at 1800000003 and 1800000005, the moments of the two metadata changes. Plain
  // frames, repeated metadata and the second end add nothing.
  EXPECT_EQ(window->payloads("mirror:status"), (std::vector<std::string>{started, landscape, paused, kInactive}));
}

TEST_F(MirrorSessionTest, WithoutTheWindowNothingIsEmitted) {
  // SetUp installed the window. The test still holds it after the handle is cleared, so it can
  // check that nothing arrived.
  APP_HANDLE.set(nullptr);
  start_mirror_session(mirror, 1, "x");
  EXPECT_TRUE(get_mirror_status(mirror).active);
  end_mirror_session(mirror);
  EXPECT_TRUE(window->payloads("mirror:status").empty());
}

TEST_F(MirrorSessionTest, Commands) {
  start_mirror_session(mirror, 1, "x");
  EXPECT_EQ(stop_mirror(mirror), "Mirror stopped");
  EXPECT_TRUE(mirror.MIRROR_STOP.get());
  EXPECT_EQ(stop_mirror(mirror), "No active mirror session");
  // Stopping without a session sets the flag too, since it does not depend on what was found.
  EXPECT_TRUE(mirror.MIRROR_STOP.get());
  EXPECT_EQ(write_compact(get_mirror_status(mirror)), kInactive);

  // Pairs of given and stored volume: values outside the range move to the nearer end, and those
  // inside, both ends included, come back unchanged, so exact float comparison works.
  const std::pair<float, float> volumes[] = {{1.7f, 1.0f}, {-0.2f, 0.0f}, {0.35f, 0.35f}, {1.0f, 1.0f}, {0.0f, 0.0f}};
  for (auto [given, stored] : volumes) {
    EXPECT_EQ(set_mirror_volume(mirror, given), stored) << given;
    EXPECT_EQ(mirror.MIRROR_VOLUME.get(), stored) << given;
  }
}

}  // namespace
}  // namespace hl::mirror
