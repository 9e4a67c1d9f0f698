#include "main/entry.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "main/state.hpp"
#include "platform/power.hpp"
#include "testing/helper_fixture.hpp"

namespace hl::helper {
namespace {
namespace fs = std::filesystem;
using testing::file_text;
using testing::log_messages;

class EntryTest : public testing::HelperTest {};

TEST_F(EntryTest, VersionIsPrintedNotLogged) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(helper_main({"harborlume-helper", "--version"}), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "0.2.7\n");
  EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(EntryTest, AnythingElseRunsTheServiceDispatcher) {
  for (std::vector<std::string> args : {std::vector<std::string>{"harborlume-helper"},
                                        {"harborlume-helper", "--Version"},
                                        {"harborlume-helper", "-setup"},
                                        {"harborlume-helper", "--lockdown"}}) {
    fs::remove(log_path());
    EXPECT_EQ(helper_main(args), 0);
    EXPECT_EQ(log_messages(), std::vector<std::string>{"not started by SCM: IO error in winapi call"}) << args.back();
  }
}

TEST_F(EntryTest, SetupWithoutArgumentsInstallsNothing) {
  EXPECT_EQ(helper_main({"harborlume-helper", "--setup"}), 4);
  const auto log = log_messages();
  EXPECT_NE(std::find(log.begin(), log.end(), "setup: no expected digest from the app, nothing installed"), log.end());
}

TEST_F(EntryTest, UninstallWhenNothingIsInstalled) {
  EXPECT_EQ(helper_main({"harborlume-helper", "--uninstall"}), 0);
  EXPECT_EQ(log_messages(), std::vector<std::string>{"uninstall: done"});
}

TEST_F(EntryTest, LockLocksTheSessionItRunsIn) {
  fs::remove(platform::host_actions_log_path());
  EXPECT_EQ(helper_main({"harborlume-helper", "--lock"}), 0);
  EXPECT_NE(file_text(platform::host_actions_log_path()).find(" lock\n"), std::string::npos);
}

}  // namespace
}  // namespace hl::helper
