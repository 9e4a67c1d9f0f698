/*
 * Runs helper_main in the test process for most modes and checks its exit code, its output and the
 * log it leaves. The case of the taken port starts the real program as a child instead, because
 * there the whole process has to end by itself. Several cases remove a log file first or compare
 * the whole list of messages, so an extra log line in a mode can fail them.
 */
#include "main/entry.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "main/ipc_server.hpp"
#include "main/state.hpp"
#include "platform/power.hpp"
#include "platform/service_manager.hpp"
#include "testing/helper_fixture.hpp"

// POSIX leaves the declaration of this variable to the program; posix_spawn below hands it to the
// child.
extern char** environ;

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

TEST_F(EntryTest, HelpIsPrintedAndChangesNothing) {
  // The service manager's folder is made to point at one that isn't there.
  const fs::path services = fs::path(std::getenv("HOME")) / ("hl-help-" + std::to_string(::getpid()));
  ::setenv("HL_SERVICES_DIR", services.c_str(), 1);
  // Each flag gets a capture of its own, so the second can't pass on the first one's output.
  for (const char* flag : {"--help", "-h"}) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(helper_main({"harborlume-helper", flag}), 0) << flag;
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(out.starts_with("usage: harborlume-helper [mode]\n")) << out;
    for (const char* mode : {"--setup", "--install", "--uninstall", "--run-console", "--lock", "--version", "HL_HELPER_IPC_PORT"})
      EXPECT_NE(out.find(mode), std::string::npos) << mode;
    EXPECT_FALSE(fs::exists(log_path())) << flag;
    EXPECT_FALSE(fs::exists(services)) << flag << ": no folder made";
  }
  ::unsetenv("HL_SERVICES_DIR");
}

TEST_F(EntryTest, AnythingElseRunsTheServiceDispatcher) {
  // No argument, then near misses: a wrong case, a single dash and a longer word, which a looser
  // comparison than equality could take for a mode.
  for (std::vector<std::string> args : {std::vector<std::string>{"harborlume-helper"},
                                        {"harborlume-helper", "--Version"},
                                        {"harborlume-helper", "-setup"},
                                        {"harborlume-helper", "--lockdown"}}) {
    // Without this the messages of earlier rounds would add up and the one-line comparison would
    // fail from the second round on.
    fs::remove(log_path());
    EXPECT_EQ(helper_main(args), 0);
    EXPECT_EQ(log_messages(), std::vector<std::string>{"not started by SCM: IO error in winapi call"}) << args.back();
  }
}

TEST_F(EntryTest, AHelperWhosePortStaysTakenEndsWithAnError) {
  // The real program, on a port another listener holds, talking to no backend.
  auto taken = IpcServer::bind(0);
  ASSERT_TRUE(taken);
  ::setenv("HL_HELPER_IPC_PORT", std::to_string(taken->port()).c_str(), 1);
  ::setenv("HL_HELPER_API_BASE", "http://127.0.0.1:9", 1);
  // Named strings, because argv needs writable characters that live until the spawn.
  std::string program = HL_HELPER_PROGRAM, mode = "--run-console";
  char* argv[] = {program.data(), mode.data(), nullptr};
  pid_t pid = 0;
  // The child gets its own copy of the environment, so the variables can be unset straight after.
  // The result is an error number, not -1 with errno.
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  ::unsetenv("HL_HELPER_IPC_PORT");
  ::unsetenv("HL_HELPER_API_BASE");
  ASSERT_EQ(rc, 0);
  // Only a guard, so that a helper that keeps running fails the test instead of hanging it.
  int status = 0;
  bool ended = false;
  // 600 rounds of 100 ms give the child about 60 seconds; its five bind attempts have four pauses
  // of one second between them.
  for (int i = 0; i < 600 && !ended; ++i) {
    // With WNOHANG the call returns 0 while the child runs and its pid once it has ended and been
    // reaped.
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "still running with its port taken";
  // Death by a signal fails here too; 1 is what console_mode returns when worker_loop gives false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const auto log = log_messages();
  EXPECT_NE(std::find(log.begin(), log.end(), "ipc: the port stays taken, the helper can't be reached and stops"), log.end())
      << ::testing::PrintToString(log);
}

TEST_F(EntryTest, SetupWithoutArgumentsInstallsNothing) {
  // Digest and token both reach setup as empty strings.
  EXPECT_EQ(helper_main({"harborlume-helper", "--setup"}), 4);
  const auto log = log_messages();
  EXPECT_NE(std::find(log.begin(), log.end(), "setup: no expected digest from the app, nothing installed"), log.end());
}

TEST_F(EntryTest, UninstallWhenNothingIsInstalled) {
  EXPECT_EQ(helper_main({"harborlume-helper", "--uninstall"}), 0);
  EXPECT_EQ(log_messages(), std::vector<std::string>{"uninstall: done"});
}

TEST_F(EntryTest, LockLocksTheSessionItRunsIn) {
  // Removed first, so that a lock recorded earlier can't satisfy the search below.
  fs::remove(platform::host_actions_log_path());
  EXPECT_EQ(helper_main({"harborlume-helper", "--lock"}), 0);
  EXPECT_NE(file_text(platform::host_actions_log_path()).find(" lock\n"), std::string::npos);
}

}  // namespace
}  // namespace hl::helper
