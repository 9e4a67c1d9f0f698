/*
 * Drives the service manager end to end, mostly against a real child process. The fixture's
 * create() registers a service whose command line carries the path of a record file. The cases
 * then start it, send it controls or system events, and compare the lines that process wrote with
 * the expected sequence. Status changes and record lines come from another process, so cases poll
 * with eventually() before they read. Registrations live on disk under service_manager_dir(),
 * which the session case at the end wipes as well, so two runs in one home would delete each
 * other's state.
 */
#include "platform/service_manager.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/command_line.hpp"
#include "platform/testing/accounts.hpp"
#include "platform/testing/desktop_services.hpp"
#include "platform/user_session.hpp"

namespace hl::platform::services {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Also the name of the service's folder under service_manager_dir(), where the mode, socket and
// console cases look for its files.
constexpr const char* kName = "HlTestService";

// A file that cannot be opened gives an empty string, so a case may poll the record before the
// service has created it.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs fn every 10 ms until it is true or the limit passes, so fn must be harmless to repeat. The
// steady clock keeps a change of wall time from stretching or cutting the wait.
template <class Fn>
bool eventually(Fn&& fn, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (fn()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last try after the deadline: a condition that came true during the final sleep still
  // counts, and a limit of zero still tests once.
  return fn();
}

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    // Cleans up before the case as well as after it, since a run that crashed never reached
    // TearDown. A folder that does not exist is no error here.
    fs::remove_all(service_manager_dir(), ec);
    fs::create_directories(::testing::TempDir(), ec);
    record_ = fs::path(::testing::TempDir()) / "hl-test-service-record.txt";
    fs::remove(record_, ec);
  }
  void TearDown() override {
    // Whatever a test left running is stopped through the manager.
    if (auto m = ServiceManager::open(SC_MANAGER_CONNECT))
      if (auto s = m->open_service(kName, SERVICE_ALL_ACCESS)) {
        (void)s->control(SERVICE_CONTROL_STOP);
        // The folder is removed only after the service reports stopped, because a running one
        // still has its control socket and status file in there. The control's own result is
        // dropped: most cases have already stopped the service, and the manager then answers with
        // an error.
        eventually([&] { return s->query_status()->status.current_state == SERVICE_STOPPED; });
      }
    // Nothing is left for the next case or the next run in this home.
    std::error_code ec;
    fs::remove_all(service_manager_dir(), ec);
    fs::remove(record_, ec);
  }

  // Registers the test service and returns a handle with full access. extra_args is appended as it
  // stands after the joined command line, so it must bring its own leading space and quoting, as "
  // --no-dispatcher" does.
  Service create(const std::string& extra_args = "") {
    auto m = ServiceManager::open(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    EXPECT_TRUE(m.has_value());
    ServiceConfig config;
    config.display_name = "Test service";
    config.binary_path = join_command_line({HL_TEST_SERVICE, record_.string()}) + extra_args;
    auto s = m->create_service(kName, config, SERVICE_ALL_ACCESS);
    EXPECT_TRUE(s.has_value());
    return *s;
  }

  // Where the service writes its state changes and the controls it gets, one per line. It lies
  // outside the manager's folder and so is removed separately.
  fs::path record_;
};

TEST_F(ServiceManagerTest, RegistrationKeepsWhatWasSet) {
  Service s = create();
  ASSERT_TRUE(s.set_description("Keeps things running."));
  ASSERT_TRUE(s.set_failure_actions({.reset_period_s = 86400, .actions = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}}}));
  ASSERT_TRUE(s.set_security_descriptor("D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCLCSWLOCRRC;;;SU)"));
  // A refused descriptor must leave the earlier one in place; the query further down still expects
  // the first text.
  EXPECT_EQ(s.set_security_descriptor("not sddl").error(), ERROR_INVALID_SECURITY_DESCR);
  // Only the start type is given here. The display name read back below shows that fields left out
  // keep their value.
  ASSERT_TRUE(s.change_config({.start_type = SERVICE_AUTO_START}));

  auto m = ServiceManager::open(SC_MANAGER_CONNECT);
  // Reads back through a new manager and a second handle, so the values must come from the stored
  // registration and not from what `s` remembers. READ_CONTROL is the right that goes with
  // querying the security descriptor.
  auto again = m->open_service(kName, SERVICE_QUERY_CONFIG | READ_CONTROL);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->query_config()->start_type, SERVICE_AUTO_START);
  EXPECT_EQ(again->query_config()->display_name, "Test service");
  EXPECT_EQ(again->query_description().value(), "Keeps things running.");
  EXPECT_EQ(again->query_failure_actions()->actions.size(), 2u);
  EXPECT_EQ(again->query_failure_actions()->actions[1].delay_ms, 30000u);
  EXPECT_EQ(again->query_security_descriptor().value(), "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCLCSWLOCRRC;;;SU)");
  EXPECT_EQ(m->service_names(), std::vector<std::string>{kName});

  // The name alone decides: a different binary and no requested access still give the "exists"
  // error.
  auto create_again = ServiceManager::open(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE)->create_service(kName, {.binary_path = "x"}, 0);
  EXPECT_EQ(create_again.error(), ERROR_SERVICE_EXISTS);
}

TEST_F(ServiceManagerTest, HandlesCarryOnlyTheAccessAskedFor) {
  create();
  auto m = ServiceManager::open(SC_MANAGER_CONNECT);
  EXPECT_EQ(m->open_service("NoSuchService", SERVICE_QUERY_STATUS).error(), ERROR_SERVICE_DOES_NOT_EXIST);
  // The service belongs to the same user who could open it with full access, so the refusals below
  // come from the rights on this handle and not from who asks.
  auto query_only = m->open_service(kName, SERVICE_QUERY_STATUS);
  ASSERT_TRUE(query_only);
  EXPECT_TRUE(query_only->query_status());
  EXPECT_EQ(query_only->start().error(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(query_only->control(SERVICE_CONTROL_STOP).error(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(query_only->remove().error(), ERROR_ACCESS_DENIED);
  // Even a change that sets nothing is refused without the right to change.
  EXPECT_EQ(query_only->change_config({}).error(), ERROR_ACCESS_DENIED);
  // The manager handle follows the same rule: it was opened to connect only, without
  // SC_MANAGER_CREATE_SERVICE.
  EXPECT_EQ(m->create_service("Other", {.binary_path = "x"}, 0).error(), ERROR_ACCESS_DENIED);
}

TEST_F(ServiceManagerTest, StartsControlsAndStopsADetachedService) {
  Service s = create();
  auto before = s.query_status();
  EXPECT_EQ(before->status.current_state, SERVICE_STOPPED);
  EXPECT_EQ(before->process_id, 0u);
  EXPECT_EQ(s.control(SERVICE_CONTROL_STOP).error(), ERROR_SERVICE_NOT_ACTIVE);

  ASSERT_TRUE(s.start());
  ASSERT_TRUE(eventually([&] { return s.query_status()->status.current_state == SERVICE_RUNNING; }));
  // One copied snapshot, so the process id and the accepted controls belong to the same moment.
  const auto running = *s.query_status();
  EXPECT_NE(running.process_id, 0u);
  // The mask is 0x001 stop + 0x040 power event + 0x080 session change + 0x100 preshutdown. Pause
  // (0x002) is not in it, which is why the pause below is refused before it reaches the handler.
  EXPECT_EQ(running.status.controls_accepted, 0x1C1u);
  EXPECT_EQ(s.start().error(), ERROR_SERVICE_ALREADY_RUNNING);

  EXPECT_TRUE(s.control(SERVICE_CONTROL_INTERROGATE));
  EXPECT_EQ(s.control(SERVICE_CONTROL_PAUSE).error(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  EXPECT_EQ(s.control(200).error(), 120u) << "the handler's own answer comes back";
  // Session changes cannot be sent through control(), even with full access; they go in through
  // deliver_session_change() below.
  EXPECT_EQ(s.control(SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOCK).error(), ERROR_INVALID_PARAMETER);

  // The result counts the services that took the event: 1 while this one runs, 0 at the end of the
  // case once it has stopped.
  EXPECT_EQ(deliver_session_change(WTS_SESSION_LOCK), 1);
  EXPECT_EQ(deliver_power_event(PBT_APMSUSPEND), 1);
  ASSERT_TRUE(s.control(SERVICE_CONTROL_STOP));
  ASSERT_TRUE(eventually([&] { return s.query_status()->status.current_state == SERVICE_STOPPED; }));
  EXPECT_EQ(s.query_status()->process_id, 0u);
  // The stopped status alone does not prove that the process has written its last line, so the
  // record is polled before the exact comparison.
  ASSERT_TRUE(eventually([&] { return slurp(record_).find("exited") != std::string::npos; }));
  // Each control is written as its number and event type: 4 is interrogate, 200 the custom one, 14
  // 7 a session lock, 13 4 a suspend, 1 the stop. The refused pause and the session change sent
  // through control() leave no line.
  EXPECT_EQ(slurp(record_), "running\n4 0\n200 0\n14 7\n13 4\n1 0\nstopping\nexited\n");
  EXPECT_EQ(deliver_session_change(WTS_SESSION_UNLOCK), 0) << "nothing runs any more";
}

// service.json names a binary to run: whatever the umask, no other account
// writes in the manager's folders, and the service account's home is its own.
TEST_F(ServiceManagerTest, FoldersKeepTheirModesUnderAnyUmask) {
  auto mode_of = [](const fs::path& p) {
    // Zeroed first, so a path that cannot be read gives mode 0 and fails each comparison below.
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  // With 002, a folder created as 0777 ends up 0775 and a file created as 0666 ends up 0664, so
  // code that relied on the umask would show here. The mask is inherited by the service and is put
  // back only once that runs, after it has bound its socket.
  const mode_t before = ::umask(002);
  // One left group-writable by an older version is tightened.
  fs::create_directories(service_manager_dir());
  fs::permissions(service_manager_dir(), fs::perms(0775));
  Service s = create();
  ASSERT_TRUE(s.start());
  EXPECT_TRUE(eventually([&] { return s.query_status()->status.current_state == SERVICE_RUNNING; }));
  ::umask(before);
  EXPECT_EQ(mode_of(service_manager_dir()), 0755u);
  EXPECT_EQ(mode_of(service_manager_dir() / kName), 0755u);
  EXPECT_EQ(mode_of(service_account_home()), 0700u);
  for (const char* sub : {".config", ".local/share", ".cache", "tmp"}) EXPECT_EQ(mode_of(service_account_home() / sub), 0700u) << sub;
  // Checked by itself because it is only the parent of .local/share, and a parent made along the
  // way can get other permissions than the folder asked for.
  EXPECT_EQ(mode_of(service_account_home() / ".local"), 0700u);
  // The service bound its control socket under the umask it was started with.
  EXPECT_EQ(mode_of(service_manager_dir() / kName / "control.sock"), 0600u);
  for (const char* file : {"service.json", "status.json", "lock"}) EXPECT_EQ(mode_of(service_manager_dir() / kName / file), 0600u) << file;
}

// What another account's process gets for a control line sent on the
// service's socket: "refused" when it cannot connect, else "connected:" and
// the answer it read back.
std::string control_sent_as(std::uint32_t uid, int dir_fd, const char* line) {
  platform::testing::ProcessAs sender(uid, [dir_fd, line](int report) {
    platform::testing::say_ready(report);
    // `used` holds the length to report, here the 7 letters of "refused". The text stays as it is
    // unless the connection succeeds.
    char out[128] = "refused";
    std::size_t used = 7;
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The 13 bytes are the 12 characters of the name and its terminating null. A relative name
    // also keeps clear of the length limit of sun_path.
    std::memcpy(a.sun_path, "control.sock", 13);  // in the service's folder, where it works
    // The folder is entered through the descriptor opened by the caller, so this account does not
    // need to reach it by its full path.
    if (s >= 0 && ::fchdir(dir_fd) == 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::memcpy(out, "connected:", 10);
      used = 10;
      (void)!::write(s, line, std::strlen(line));
      // When the service closes without answering, nothing is added and the report stays
      // "connected:", which is what the caller checks for.
      const ssize_t n = ::read(s, out + used, sizeof out - used);
      if (n > 0) used += static_cast<std::size_t>(n);
    }
    (void)!::write(report, out, used);  // one write: the report is read at once
    // Stays alive after reporting, until it is ended from outside.
    for (;;) ::pause();
  });
  // Matches neither expected answer, so a sender that failed to start cannot pass as a refused
  // one.
  if (!sender.ready()) return "<not started>";
  return sender.reported(10'000);
}

// Controls stop the service and make it act: the socket answers its owner
// alone, even where its mode would let another account connect.
TEST_F(ServiceManagerTest, TheControlSocketAnswersItsOwnerAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  Service s = create();
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(eventually([&] { return s.query_status()->status.current_state == SERVICE_RUNNING; }));
  // O_PATH is enough, as the descriptor is only used to enter the folder and to name the socket
  // inside it.
  const int dir = ::open((service_manager_dir() / kName).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  EXPECT_EQ(control_sent_as(platform::testing::kOtherAccount, dir, "200 0\n"), "refused") << "the socket's mode keeps it out";
  // As if the socket had been made with a looser mode.
  ASSERT_EQ(::fchmodat(dir, "control.sock", 0666, 0), 0);
  // With mode 0666 the connection itself succeeds, so only the service's own check of the peer can
  // turn the stop away.
  EXPECT_EQ(control_sent_as(platform::testing::kOtherAccount, dir, "1 0\n"), "connected:") << "no answer";
  EXPECT_EQ(s.query_status()->status.current_state, SERVICE_RUNNING) << "the stop was not taken";
  EXPECT_EQ(s.control(200).error(), 120u) << "the owner is answered";
  ::close(dir);
  EXPECT_EQ(slurp(record_), "running\n200 0\n") << "only the owner's control reached the handler";
}

TEST_F(ServiceManagerTest, PreshutdownReachesTheService) {
  Service s = create();
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(eventually([&] { return s.query_status()->status.current_state == SERVICE_RUNNING; }));
  EXPECT_EQ(deliver_preshutdown(), 1);
  ASSERT_TRUE(eventually([&] { return s.query_status()->status.current_state == SERVICE_STOPPED; }));
  // Looks for the preshutdown line (15) alone, because the process may still be writing its last
  // lines when the status turns to stopped.
  EXPECT_NE(slurp(record_).find("15 0\n"), std::string::npos);
}

// The PC's own session and power events come from logind's signals on the
// system bus: each reaches the running service once, as its control, and
// still does after logind, and the system bus, went away and came back.
TEST_F(ServiceManagerTest, LogindSignalsReachTheRunningService) {
  // Only a system bus is asked for, as logind's signals travel there.
  testing::DesktopServices logind({.session_bus = false});
  ASSERT_EQ(logind.failure(), "");
  Service s = create();
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(eventually([&] { return s.query_status()->status.current_state == SERVICE_RUNNING; }));
  // A signal sent before the service side has subscribed would be lost, so nothing is emitted
  // until this call has been seen.
  ASSERT_TRUE(logind.wait_call("Inhibit")) << "subscribed, with a delay inhibitor";
  auto recorded = [&](const std::string& tail) {
    // Comparing the end of the record makes each step check order too: an extra line after the
    // expected ones would fail it.
    return eventually([&] { return slurp(record_).ends_with(tail); });
  };

  // The lock state, by signal or by the session's hint: a change is told once.
  for (const auto& [signal, value] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"Lock", nullptr}, {"Lock", nullptr}, {"LockedHint", true}, {"Unlock", nullptr}, {"LockedHint", true},
           {"LockedHint", false}})
    ASSERT_TRUE(logind.emit(signal, value)) << signal;
  // Six signals give four lines: Lock tells 7, the second Lock and the true hint change nothing,
  // Unlock tells 8, the next true hint 7 and the false hint 8.
  ASSERT_TRUE(recorded("14 7\n14 8\n14 7\n14 8\n")) << slurp(record_);

  // Sleep: the inhibitor is let go once the service has had it, and taken
  // again at the wake.
  ASSERT_TRUE(logind.emit("PrepareForSleep", true));
  ASSERT_TRUE(recorded("13 4\n"));
  // Letting go of the inhibitor allows the sleep to go on, so it is checked only after the suspend
  // line is in the record.
  EXPECT_TRUE(eventually([&] { return logind.inhibitors_released() == 1; }));
  ASSERT_TRUE(logind.emit("PrepareForSleep", false));
  ASSERT_TRUE(recorded("13 18\n"));
  EXPECT_TRUE(logind.wait_call("Inhibit", 2));

  // logind goes and comes back with a new owner of its name.
  ASSERT_TRUE(logind.restart_standin());
  ASSERT_TRUE(logind.wait_call("Inhibit"));
  ASSERT_TRUE(logind.emit("Lock"));
  // The tail starts with the earlier resume line to show that logind's restart added nothing of
  // its own between the two.
  ASSERT_TRUE(recorded("13 18\n14 7\n"));
  // So does the system bus. The session it finds then is not locked: the
  // service is told so, as the change it missed.
  ASSERT_TRUE(logind.restart_system_bus());
  ASSERT_TRUE(logind.wait_call("Inhibit"));
  // The service last heard of a lock (14 7), so the unlocked session found after the reconnect is
  // told as 14 8.
  ASSERT_TRUE(recorded("14 7\n14 8\n"));
  ASSERT_TRUE(logind.emit("Lock"));
  ASSERT_TRUE(recorded("14 8\n14 7\n"));
  ASSERT_TRUE(logind.emit("PrepareForShutdown", true));
  ASSERT_TRUE(eventually([&] { return s.query_status()->status.current_state == SERVICE_STOPPED; }));
  ASSERT_TRUE(eventually([&] { return slurp(record_).find("exited") != std::string::npos; }));
  // The whole record at the end catches duplicates that the tail checks could have passed over.
  EXPECT_EQ(slurp(record_), "running\n14 7\n14 8\n14 7\n14 8\n13 4\n13 18\n14 7\n14 8\n14 7\n15 0\nstopping\nexited\n");
}

TEST_F(ServiceManagerTest, AProcessThatNeverConnectsFailsToStart) {
  Service s = create(" --no-dispatcher");
  // With --no-dispatcher the process runs but does not report to the manager, so start() waits,
  // gives up with a timeout, and the service counts as stopped again.
  EXPECT_EQ(s.start().error(), ERROR_SERVICE_REQUEST_TIMEOUT);
  EXPECT_EQ(s.query_status()->status.current_state, SERVICE_STOPPED);
}

TEST_F(ServiceManagerTest, ConsoleLogIsEmptiedAtAStartOnceOverItsLimit) {
  // A service's output is appended to console.log; it is held to 256 KiB.
  Service s = create(" --no-dispatcher");
  const fs::path console = service_manager_dir() / kName / "console.log";
  // Tests both sides of the limit: exactly 262144 bytes are kept, 262145 bytes are emptied to 0.
  for (const std::size_t size : {std::size_t{256 * 1024}, std::size_t{256 * 1024 + 1}}) {
    // create() has already made the service's folder, so the log can be filled before the first
    // start. That start is expected to fail; only its effect on the file matters.
    std::ofstream(console, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
    (void)s.start();
    EXPECT_EQ(fs::file_size(console), size > 256 * 1024 ? 0u : size) << size;
  }
}

TEST_F(ServiceManagerTest, AMissingBinaryFailsToStart) {
  auto m = ServiceManager::open(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  // Registration does not check that the binary exists; the error appears at the start.
  auto s = m->create_service(kName, {.binary_path = "/nonexistent/helper"}, SERVICE_ALL_ACCESS);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->start().error(), ERROR_SERVICE_START_FAILED);
}

TEST_F(ServiceManagerTest, ADisabledServiceDoesNotStart) {
  Service s = create();
  // The change takes effect on a handle that was already open: the start below goes through the
  // same one.
  ASSERT_TRUE(s.change_config({.start_type = SERVICE_DISABLED}));
  EXPECT_EQ(s.start().error(), ERROR_SERVICE_DISABLED);
}

TEST_F(ServiceManagerTest, RemovedServiceCannotBeOpened) {
  Service s = create();
  ASSERT_TRUE(s.remove());
  // Opens a new manager, so the lookup does not depend on the handle that did the removal.
  EXPECT_EQ(ServiceManager::open(SC_MANAGER_CONNECT)->open_service(kName, SERVICE_QUERY_STATUS).error(),
            ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST(ServiceDispatcher, RefusesAProcessNotStartedByTheManager) {
  // The test runner started this process, so there is no manager to connect to and the dispatcher
  // returns an error.
  EXPECT_EQ(run_service_dispatcher(kName, [](std::vector<std::string>) {}).error(),
            ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

TEST(UserSession, LaunchesAsTheRecordedUser) {
  std::error_code ec;
  // Wiping the manager's folder gives a start with no session recorded.
  fs::remove_all(service_manager_dir(), ec);
  EXPECT_EQ(active_console_session_id(), kNoConsoleSession);
  EXPECT_EQ(launch_in_session(1, "/bin/true").error(), SessionLaunchError::no_user_token);

  set_console_logon_screen();
  EXPECT_EQ(active_console_session_id(), 1u);
  // At the logon screen session 1 exists but has no user, so the id is reported while a launch is
  // still refused. Recording the user below is what makes the same launch possible.
  EXPECT_EQ(launch_in_session(1, "/bin/true").error(), SessionLaunchError::no_user_token);

  record_console_user_session();
  fs::create_directories(::testing::TempDir(), ec);
  const fs::path out = fs::path(::testing::TempDir()) / "hl-session-home.txt";
  fs::remove(out, ec);
  auto pid = launch_in_session(1, join_command_line({"/bin/sh", "-c", "printf %s \"$HOME\" > " + out.string()}));
  ASSERT_TRUE(pid);
  // The shell creates the file before printf writes to it, so its existence alone is not enough.
  ASSERT_TRUE(eventually([&] { return fs::exists(out) && !slurp(out).empty(); }));
  EXPECT_EQ(slurp(out), std::getenv("HOME"));
  // Only the recorded session has a user; another number is refused even while session 1 works.
  EXPECT_EQ(launch_in_session(2, "/bin/true").error(), SessionLaunchError::no_user_token);
  clear_console_session();
  EXPECT_EQ(active_console_session_id(), kNoConsoleSession);
  fs::remove_all(service_manager_dir(), ec);
  fs::remove(out, ec);
}

}  // namespace
}  // namespace hl::platform::services
