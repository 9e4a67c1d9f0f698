// The helper's power words and its --lock on a session that has logind and
// the screen saver (the stand-ins of tools/session_services on buses of the
// test's own): the same host layer as the desktop program's.

#include "main/execute.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "main/entry.hpp"
#include "platform/power.hpp"
#include "platform/testing/desktop_services.hpp"
#include "testing/helper_fixture.hpp"

namespace hl::helper {
namespace {
namespace fs = std::filesystem;
using platform::testing::DesktopServices;

class ExecuteOnTheDesktop : public testing::HelperTest {
 protected:
  void SetUp() override {
    testing::HelperTest::SetUp();
    fs::remove(platform::host_actions_log_path());
  }
  void TearDown() override {
    platform::choose_pc_actions();  // the services are gone: the journal again
    testing::HelperTest::TearDown();
  }
};

TEST_F(ExecuteOnTheDesktop, PowerWordsAndTheLockModeAreLogindCalls) {
  DesktopServices s({});
  ASSERT_EQ(s.failure(), "");
  platform::choose_pc_actions();
  EXPECT_TRUE(execute("shutdown"));
  EXPECT_TRUE(execute("restart"));
  EXPECT_TRUE(execute("hibernate"));  // on a thread of its own
  EXPECT_TRUE(s.wait_call("PowerOff"));
  EXPECT_TRUE(s.wait_call("Reboot"));
  EXPECT_TRUE(s.wait_call("Hibernate"));
  EXPECT_EQ(helper_main({"harborlume-helper", "--lock"}), 0);
  EXPECT_TRUE(s.wait_call("LockSession"));
  EXPECT_FALSE(fs::exists(platform::host_actions_log_path()));
  const auto log = testing::log_messages();
  EXPECT_NE(std::find(log.begin(), log.end(), "execute: shutdown: logind PowerOff"), log.end());
}

TEST_F(ExecuteOnTheDesktop, ARefusedShutdownIsLoggedWithTheErrorName) {
  DesktopServices s({});
  ASSERT_EQ(s.failure(), "");
  ASSERT_TRUE(s.set("refuse", {"PowerOff"}));
  platform::choose_pc_actions();
  EXPECT_FALSE(execute("shutdown"));
  const auto log = testing::log_messages();
  EXPECT_NE(std::find(log.begin(), log.end(), "execute: shutdown: org.freedesktop.DBus.Error.AccessDenied"), log.end());
}

}  // namespace
}  // namespace hl::helper
