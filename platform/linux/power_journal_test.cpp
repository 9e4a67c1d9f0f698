/*
 * Checks the action journal through the public power functions: each test triggers actions and
 * then reads the log file back. The fixture deletes the log and calls choose_pc_actions before
 * each test, so the lines found belong to that test alone. The cases cover the log's place, the
 * text and order of the lines, a folder that cannot be written, and a missing media session.
 */
#include "platform/power.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace hl::platform {
namespace {
namespace fs = std::filesystem;

// Returns the actions without their times. A line of the wrong shape fails the test but is still
// added whole, so the later comparison shows it.
std::vector<std::string> journal_actions() {
  std::ifstream in(host_actions_log_path());
  std::vector<std::string> actions;
  std::string line;
  const std::regex shape(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (.+)$)");
  while (std::getline(in, line)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, shape)) << line;
    actions.push_back(m.size() > 1 ? m[1].str() : line);
  }
  return actions;
}

class PowerJournal : public ::testing::Test {
 protected:
  // The tests' buses and sound server are not there (see hl_test), so every
  // facility is journalled.
  void SetUp() override {
    fs::remove(host_actions_log_path());
    choose_pc_actions();
  }
};

TEST_F(PowerJournal, LivesInTheLocalDataFolder) {
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(host_actions_log_path(), fs::path(data) / "Harborlume" / "host-actions.log");
}

TEST_F(PowerJournal, EveryActionIsOneTimedLine) {
  ASSERT_TRUE(lock_workstation());
  ASSERT_TRUE(initiate_shutdown(false));
  ASSERT_TRUE(initiate_shutdown(true));
  ASSERT_TRUE(set_suspend_state(false));
  ASSERT_TRUE(set_suspend_state(true));
  ASSERT_TRUE(press_key(0xAF));
  ASSERT_TRUE(press_key(0xAD));
  auto session = current_media_session();
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)->try_toggle_play_pause(), true);
  EXPECT_EQ(journal_actions(), (std::vector<std::string>{"lock", "shutdown", "restart", "sleep", "hibernate",
                                                         "key 0xAF", "key 0xAD", "media play/pause"}));
}

TEST_F(PowerJournal, AnUnwritableJournalFailsTheActionWithItsCode) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  fs::path dir = host_actions_log_path().parent_path();
  fs::create_directories(dir);
  // Without write permission on the folder the log cannot be created, and SetUp has already
  // deleted the old one.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  auto r = lock_workstation();
  // Put back before the assertions, since a failing ASSERT returns at once and would leave the
  // folder read-only for later tests.
  fs::permissions(dir, fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "13");  // EACCES
}

TEST_F(PowerJournal, NoMediaSessionIsAnError) {
  ::setenv("HL_MEDIA_SESSION", "none", 1);
  // The variable is set for this call alone and removed before an ASSERT can leave the test.
  auto session = current_media_session();
  ::unsetenv("HL_MEDIA_SESSION");
  ASSERT_FALSE(session);
  EXPECT_FALSE(session.error().empty());
}

}  // namespace
}  // namespace hl::platform
