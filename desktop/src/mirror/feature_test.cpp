/*
 * Runs the page's mirror commands by name against the fixture's mirror and compares the exact text
 * of each answer, so JSON key order and number format count too.
 */
#include "mirror/feature.hpp"

#include "mirror/testing/test_support.hpp"

namespace hl::mirror {
namespace {

class MirrorCommands : public testing::MirrorFixture {
 protected:
  // Looks the name up in a freshly built table and runs the body directly; an unknown name comes
  // back as an error, which fails the comparison.
  Answer call(std::string_view name, std::vector<ArgValue> args = {}) {
    for (const auto& c : commands(mirror)) {
      if (c.name != name) continue;
      Args a(std::move(args));
      AppState state;
      return c.body(CommandContext{name, a, state});
    }
    return std::unexpected("no body for " + std::string(name));
  }
};

TEST_F(MirrorCommands, Answers) {
  const std::string inactive =
      R"({"active":false,"device_name":null,"orientation":null,"width":null,"height":null,"fps":null,"started_at":null,"last_frame_at":null})";
  EXPECT_EQ(call("get_mirror_status"), inactive);
  start_mirror_session(mirror, 1, "Test iPhone");
  EXPECT_EQ(call("get_mirror_status"),
            R"({"active":true,"device_name":"Test iPhone","orientation":"portrait","width":0,"height":0,"fps":0,"started_at":1800000000,"last_frame_at":1800000000})");
  EXPECT_EQ(call("stop_mirror"), "\"Mirror stopped\"");
  EXPECT_EQ(call("stop_mirror"), "\"No active mirror session\"");
  // Out-of-range volumes are clamped, 1.7 to 1 and -0.2 to 0, and the answer is the stored value;
  // 0.5 comes last, so it is what remains.
  const std::pair<float, std::string> volumes[] = {{1.7f, "1"}, {-0.2f, "0"}, {0.35f, "0.35"}, {0.5f, "0.5"}};
  for (const auto& [given, answer] : volumes) EXPECT_EQ(call("set_mirror_volume", {given}), answer) << given;
  EXPECT_EQ(mirror.MIRROR_VOLUME.get(), 0.5f);
}

}  // namespace
}  // namespace hl::mirror
