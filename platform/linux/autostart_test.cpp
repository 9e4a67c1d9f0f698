/*
 * Checks the Exec quoting on its own with a table of paths, then runs the real entry file through
 * a full cycle of off, on and off again. The cycle writes to the autostart folder of the current
 * home, so it is skipped unless HL_SOURCE_DIR is set. Its steps build on each other and must keep
 * their order.
 */
#include "platform/autostart.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.hpp"

namespace hl::platform {
namespace {

TEST(DesktopExecLine, QuotesWhatTheEntryFormatRequires) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> line;
  };
  // The expected lines are raw strings, so the two backslashes before the dollar sign are really
  // in the file. An empty optional means the word is refused, here for a newline and a tab.
  const Case cases[] = {
      {"/usr/bin/harborlume_desktop", {"--autostart"}, "/usr/bin/harborlume_desktop --autostart"},
      {"/opt/Harbor Lume/bin/app", {"--autostart"}, R"("/opt/Harbor Lume/bin/app" --autostart)"},
      {"/opt/a$b/app", {}, R"("/opt/a\\$b/app")"},
      {"/opt/100%/app", {}, R"("/opt/100%%/app")"},
      {"/opt/q\"x/app", {}, R"("/opt/q\\"x/app")"},
      {"/opt/line\nExec=evil", {}, std::nullopt},
      {"/opt/app", {"a\tb"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_exec_line(c.program, c.args), c.line) << c.program;
}

TEST(LaunchAtLogin, EnableDisableAndState) {
  // Only inside the test run's own home folder, never the developer's.
  if (std::getenv("HL_SOURCE_DIR") == nullptr) GTEST_SKIP() << "run through ctest";
  auto path = autostart_entry_path();
  ASSERT_TRUE(path);
  (void)disable_launch_at_login();
  // Comparing with false also fails on an error, which a plain truth test of the result would not
  // tell apart.
  EXPECT_EQ(launch_at_login_enabled(), false);

  const std::vector<std::string> args = {"--autostart"};
  ASSERT_TRUE(enable_launch_at_login("/usr/bin/harborlume_desktop", args));
  EXPECT_EQ(launch_at_login_enabled(), true);
  auto text = read_file(*path);
  ASSERT_TRUE(text);
  // The newlines on both sides pin the complete line, so extra arguments or quotes would fail.
  EXPECT_NE(std::string(text->begin(), text->end()).find("\nExec=/usr/bin/harborlume_desktop --autostart\n"),
            std::string::npos);

  EXPECT_TRUE(disable_launch_at_login());
  EXPECT_EQ(launch_at_login_enabled(), false);
  // The entry is already gone, so this call must report it.
  auto again = disable_launch_at_login();
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("not found"), std::string::npos) << again.error();
  EXPECT_FALSE(enable_launch_at_login("relative/app", args));
}

}  // namespace
}  // namespace hl::platform
