#include "platform/opener.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/power.hpp"

namespace hl::platform {
namespace {
namespace fs = std::filesystem;

std::string journal() {
  std::ifstream in(host_actions_log_path());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Without HL_OPENER nothing is launched: the requests are only journalled.
TEST(Opener, JournalsEveryRequestAndLaunchesNothingByDefault) {
  ::unsetenv("HL_OPENER");
  fs::remove(host_actions_log_path());
  const fs::path file = fs::path("/tmp/Harborlume logs/harborlume.log");
  ASSERT_TRUE(show_in_folder(file).has_value());
  ASSERT_TRUE(shell_open("ms-settings:network-status").has_value());
  ASSERT_TRUE(shell_properties("/home/me/Downloads/a b.jpg").has_value());
  const std::string text = journal();
  EXPECT_NE(text.find("Z shell properties /home/me/Downloads/a b.jpg\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Z show in folder /tmp/Harborlume logs/harborlume.log\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Z shell open ms-settings:network-status\n"), std::string::npos) << text;
}

TEST(Opener, SaysWhenTheFileBrowserCannotBeStarted) {
  // A PATH without xdg-open: the request is journalled, the launch refused.
  ::setenv("HL_OPENER", "xdg-open", 1);
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent", 1);
  auto r = show_in_folder("/tmp/x/y.log");
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv("HL_OPENER");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "xdg-open is not installed: No such file or directory (os error 2)");
  // A settings page of the Windows shell has no counterpart: journalled only.
  ::setenv("HL_OPENER", "xdg-open", 1);
  EXPECT_TRUE(shell_open("ms-settings:network-status").has_value());
  ::unsetenv("HL_OPENER");
}

}  // namespace
}  // namespace hl::platform
