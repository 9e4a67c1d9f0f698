#include "platform/opener.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/power.hpp"

namespace hl::platform {
namespace {
namespace fs = std::filesystem;

std::string journal() {
  std::ifstream in(host_actions_log_path());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Without a desktop session (a test has none) nothing is launched: the requests
// are only journalled.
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

namespace hl::platform {
namespace {

// Which opener, per setting and session (the start line says the same).
TEST(Opener, UsesXdgOpenInADesktopSessionAndTheJournalWithoutOne) {
  struct Case {
    const char* opener;   // HL_OPENER, or none
    const char* display;  // DISPLAY
    std::string said;
  };
  const Case cases[] = {
      {nullptr, "", "journal (no desktop session)"},
      {nullptr, ":99", "xdg-open"},
      {"journal", ":99", "journal (HL_OPENER=journal)"},
      {"xdg-open", "", "xdg-open"},
  };
  for (const Case& c : cases) {
    if (c.opener) ::setenv("HL_OPENER", c.opener, 1); else ::unsetenv("HL_OPENER");
    ::setenv("DISPLAY", c.display, 1);
    EXPECT_EQ(opener_description(choose_opener()), c.said) << (c.opener ? c.opener : "-") << " " << c.display;
  }
  ::unsetenv("HL_OPENER");
  ::setenv("DISPLAY", "", 1);
}

// xdg-open gets the target as one argument, never through a shell, with the
// standard streams alone; a target that would read as an option is refused.
TEST(Opener, HandsTheTargetToXdgOpenAsOneArgument) {
  const fs::path dir = fs::path(std::getenv("HOME")) / "fake-opener";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path record = dir / "argv";
  {
    std::ofstream script(dir / "xdg-open");
    // The listing is taken by a command of its own, before any pipe or
    // redirection of the script's would add a descriptor to the shell.
    const std::string fds = (dir / "fds").string(), part = (dir / "argv.part").string();
    script << "#!/bin/sh\nls /proc/$$/fd > '" << fds << "'\n{ printf '%s|' \"$#\" \"$@\"; tr '\\n' ' ' < '" << fds
           << "'; } > '" << part << "'\nmv '" << part << "' '" << record.string() << "'\n";
  }
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.string() + ":" + path).c_str(), 1);
  ::setenv("HL_OPENER", "xdg-open", 1);
  const std::string target = (dir / "a b $(touch injected); c.txt").string();
  ASSERT_TRUE(shell_open(target).has_value());
  EXPECT_FALSE(shell_open("--help").has_value());
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv("HL_OPENER");
  std::string got;
  for (int i = 0; i < 400 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::ifstream in(record);
  std::getline(in, got);
  EXPECT_EQ(got.substr(0, got.find(' ') == std::string::npos ? got.size() : got.rfind('|') + 1), "1|" + target + "|") << got;
  EXPECT_FALSE(fs::exists(fs::current_path() / "injected"));
  // The script's own descriptors: 0, 1 (its output file), 2, and the one the
  // shell reads the script through (10 for dash); nothing of this program's.
  const std::string fds = got.substr(got.rfind('|') + 1);
  for (const std::string& fd : {std::string(" 3 "), std::string(" 4 "), std::string(" 5 ")})
    EXPECT_EQ((" " + fds).find(fd), std::string::npos) << fds;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace hl::platform
