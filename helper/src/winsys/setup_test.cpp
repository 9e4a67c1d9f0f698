/*
 * Runs setup and its service calls against a service manager and program folder that live inside
 * the test's own home. The fixture refuses to go on unless those folders are under that home,
 * empties them, and gives the helper a free port through the environment. Each case then calls
 * setup or one of its steps and checks the exit code, the log lines, the files left behind and
 * what the service manager reports. Because the service, the environment variables and the folders
 * outlive a single call, TearDown stops the service first and clears the rest after it. The last
 * three tests check pure rules and need no fixture.
 */
#include "winsys/setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/encoding.hpp"
#include "core/ipc_proof.hpp"
#include "core/sha256_stream.hpp"
#include "main/ipc_server.hpp"
#include "main/settings.hpp"
#include "main/state.hpp"
#include "platform/command_line.hpp"
#include "platform/folders.hpp"
#include "platform/service_manager.hpp"
#include "testing/helper_fixture.hpp"

namespace hl::helper {
namespace {
namespace fs = std::filesystem;
namespace svc = platform::services;
using namespace std::chrono_literals;
using testing::file_text;
using testing::log_messages;

const std::string kToken = "tok_0123456789-abcdefghijklmnopqrstuv";  // 37 usable characters

// Hashes the whole file and gives the digest as hex, the form setup takes as its expected digest.
std::string digest_of(const fs::path& p) {
  Sha256Stream s;
  s.update(as_bytes(file_text(p)));
  return s.final_hex();
}

// The program folder the test run hands this test (under its own home); a case
// that points it elsewhere puts it back, never unsets it: without it setup
// would install into the machine's own program folder.
const std::string kOwnProgramFiles = [] {
  // Read during static initialization, before a test body can change the variable. Unset becomes
  // the empty string, which SetUp refuses.
  const char* v = std::getenv("HL_PROGRAMFILES");
  return std::string(v != nullptr ? v : "");
}();

void restore_program_files() { ::setenv("HL_PROGRAMFILES", kOwnProgramFiles.c_str(), 1); }

// True when `p` lies inside the test's home.
bool inside_home(const fs::path& p) {
  // Both paths are resolved first, so a link that leads out of the home is not taken as inside.
  // With home /h/t, /h/t/pf gives "pf" and is inside, while /h/other gives "../other" and is not.
  // weakly_canonical also accepts a path whose last parts do not exist yet, as before an install.
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return false;
  const auto rel = fs::weakly_canonical(p).lexically_relative(fs::weakly_canonical(home));
  return !rel.empty() && *rel.begin() != "..";
}

bool logged(std::string_view line) {
  // Compares whole messages, not parts of them, so an expected line must be given in full.
  const auto log = log_messages();
  return std::find(log.begin(), log.end(), line) != log.end();
}

// Gives each case an empty install folder and service manager folder and a port of its own, and
// takes down whatever service the case left running.
class SetupTest : public testing::HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    // Every folder setup writes or removes is one of this test's own.
    ASSERT_FALSE(kOwnProgramFiles.empty()) << "run through ctest, which gives each test a home";
    // These two checks must stay ahead of the remove_all calls: a fatal assertion returns from
    // SetUp, so a folder outside the home is never deleted.
    ASSERT_TRUE(inside_home(install_dir())) << install_dir();
    ASSERT_TRUE(inside_home(svc::service_manager_dir())) << svc::service_manager_dir();
    std::error_code ec;
    fs::remove_all(svc::service_manager_dir(), ec);
    fs::remove_all(install_dir(), ec);
    // The helper that setup starts listens on a port of its own, never 52999.
    auto probe = IpcServer::bind(0);
    // Binding port 0 lets the system choose a free port; the number then reaches the helper
    // through the environment.
    ASSERT_TRUE(probe);
    ::setenv("HL_HELPER_IPC_PORT", std::to_string(probe->port()).c_str(), 1);
  }
  void TearDown() override {
    // The helper a test started ends with it: stopped, or else ended by its id.
    if (!stop_service_and_wait(20s))
      if (auto s = service(); s && s->query_status() && s->query_status()->process_id != 0)
        ::kill(static_cast<pid_t>(s->query_status()->process_id), SIGKILL);
    ::unsetenv("HL_HELPER_IPC_PORT");
    // Has to come before install_dir() is asked for below, since a case may have pointed
    // HL_PROGRAMFILES elsewhere and the wrong folder would be removed.
    restore_program_files();
    // Nothing of a case is left for the next one, nor for the next run in this home.
    std::error_code ec;
    // Only after the service was stopped: its control socket lies in this folder.
    fs::remove_all(svc::service_manager_dir(), ec);
    fs::remove_all(install_dir().parent_path(), ec);
    HelperTest::TearDown();
  }
  // Opens the manager and the service anew on each call and gives none when either cannot be
  // opened, so a caller that dereferences the result at once counts on the service being
  // installed.
  static std::optional<svc::Service> service(std::uint32_t access = svc::SERVICE_ALL_ACCESS) {
    auto m = svc::ServiceManager::open(svc::SC_MANAGER_CONNECT);
    if (!m) return std::nullopt;
    auto s = m->open_service(kServiceName, access);
    if (!s) return std::nullopt;
    return *s;
  }
};

TEST_F(SetupTest, InstallsRecordsTheTokenAndStartsTheService) {
  const std::string digest = digest_of(HL_HELPER_PROGRAM);
  std::string upper = "  " + digest + " ";
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));

  // 31 characters is one short of the least usable length of 32. An unusable token does not fail
  // the setup; it is only logged, and no digest is stored.
  EXPECT_EQ(setup(upper, std::string(31, 'a'), HL_HELPER_PROGRAM), kSetupDone) << "digest in upper case with blanks";
  EXPECT_TRUE(logged("setup: the app's ipc token was unusable, it'll be asked to repair"));
  EXPECT_TRUE(logged("setup " + std::string(kHelperVersion) + ": " HL_HELPER_PROGRAM " -> " + installed_program().string()));
  EXPECT_TRUE(logged("setup: done"));
  EXPECT_EQ(digest_of(installed_program()), digest);
  EXPECT_FALSE(fs::exists(ipc_tokens_path()));
  EXPECT_FALSE(ipc_setup_recorded()) << "no token, nothing recorded";

  auto s = service();
  ASSERT_TRUE(s);
  // No polling is needed, because start_service returns only once the start has been settled.
  EXPECT_EQ(s->query_status()->status.current_state, svc::SERVICE_RUNNING);
  const auto config = *s->query_config();
  EXPECT_EQ(config.binary_path, service_binary_path(installed_program()));
  EXPECT_EQ(config.display_name, "Harborlume Helper");
  EXPECT_EQ(config.start_type, svc::SERVICE_DEMAND_START);
  EXPECT_EQ(config.account, "LocalSystem");
  EXPECT_EQ(*s->query_description(), kDescription);
  EXPECT_EQ(*s->query_security_descriptor(), kServiceSddl);
  // The failure count resets after 86,400 s, one day, and the third restart step waits 30,000 ms,
  // half a minute. The size is asserted first so that index 2 exists.
  const auto actions = *s->query_failure_actions();
  EXPECT_EQ(actions.reset_period_s, 86'400u);
  ASSERT_EQ(actions.actions.size(), 3u);
  EXPECT_EQ(actions.actions[2].delay_ms, 30'000u);

  // Again with a usable token (trimmed): its digest is recorded, and the
  // running service is stopped and started anew.
  const auto first_pid = s->query_status()->process_id;
  EXPECT_EQ(setup(digest, "  " + kToken + "\n", HL_HELPER_PROGRAM), kSetupDone);
  EXPECT_EQ(load_ipc_tokens(), std::vector<std::string>{sha256_hex(as_bytes(kToken))});
  // A different process id shows that the service was really restarted and not just left running.
  EXPECT_NE(service()->query_status()->process_id, first_pid);
  // The setup is recorded away from ipc.tokens: without the file the shared
  // token stays refused.
  EXPECT_TRUE(ipc_setup_recorded());
  fs::remove(ipc_tokens_path());
  // Loads the rules again with ipc.tokens gone, so the setup record is all that still says a token
  // was given. The ping below carries a proof made with the shared token's key and must be denied.
  load_ipc_token_rules();
  const std::string challenge(64, '7');
  EXPECT_EQ(answer_request_line(challenge, ipc_proof(ipc_token_key(legacy_ipc_token()), challenge, "ping") + " " +
                                               std::string(64, '1') + " ping\n"),
            "denied");
}

// Under a umask that lets the group write (002, where each user has a group
// of their own that may have other members) the group can change nothing the
// service manager starts or reads: every folder, file and socket of the
// install and of the service manager is its owner's alone to write, folders
// an older version left group-writable included.
TEST_F(SetupTest, UnderAGroupUmaskNothingOfTheInstallIsTheGroupsToWrite) {
  std::error_code ec;
  const fs::path home = svc::service_account_home();
  for (const fs::path& dir : {install_dir(), state_dir()}) fs::create_directories(dir, ec);
  // Loosens the folders beforehand, so setup has to tighten existing ones and not merely create
  // new ones with the right mode.
  for (const fs::path& dir : {install_dir().parent_path(), install_dir(), svc::service_manager_dir(), home, home / ".local",
                              svc::service_account_local_app_data_dir(), state_dir()})
    fs::permissions(dir, fs::perms(0775), ec);
  // The umask belongs to the whole process and is inherited by the programs it starts. It is put
  // back before the first assertion, which could otherwise leave the test early with 002 still
  // set.
  const mode_t before = ::umask(002);
  const int code = setup(digest_of(HL_HELPER_PROGRAM), kToken, HL_HELPER_PROGRAM);
  ::umask(before);
  ASSERT_EQ(code, kSetupDone) << ::testing::PrintToString(log_messages());
  // lstat looks at the entry itself and does not follow a link. The mask drops the file type and
  // keeps the permission bits; a path that cannot be read gives 0, which equals none of the exact
  // modes expected below.
  const auto mode_of = [](const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  EXPECT_EQ(mode_of(install_dir().parent_path()), 0755u);
  EXPECT_EQ(mode_of(install_dir()), 0755u);
  EXPECT_EQ(mode_of(installed_program()), 0755u);
  for (const fs::path& dir : {home, home / ".local", svc::service_account_local_app_data_dir(), state_dir()})
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  EXPECT_EQ(mode_of(svc::service_manager_dir() / std::string(kServiceName) / "control.sock") & 0777, 0600u);
  for (const fs::path& top : {install_dir().parent_path(), svc::service_manager_dir()}) {
    // 022 is the write bit of the group and of others: 0775 & 022 leaves 020 and fails, 0755 & 022
    // leaves 0.
    EXPECT_EQ(mode_of(top) & 022, 0u) << top;
    for (const auto& entry : fs::recursive_directory_iterator(top, ec)) {
      // Links are counted as 0 because Linux reports them as 0777, a mode that plays no part in
      // access.
      const auto mode = entry.is_symlink() ? 0u : mode_of(entry.path());
      EXPECT_EQ(mode & 022, 0u) << entry.path();
    }
  }
}

TEST_F(SetupTest, ExitCodesAndTheirLines) {
  // A small program stands in for the helper where none is started.
  const std::string digest = digest_of(HL_TEST_SERVICE);
  // A plain file where a folder is expected: no folder can be made beneath it, which makes the
  // copy step fail.
  const fs::path blocker = fs::path(platform::program_data_dir().value()) / "not-a-folder";
  fs::create_directories(blocker.parent_path());
  std::ofstream(blocker) << "x";
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string digest;
    std::string program;
    int code;
    std::string line;
  } cases[] = {
      {"no expected digest", [] {}, "", HL_TEST_SERVICE, kSetupDigestMismatch, "setup: no expected digest from the app, nothing installed"},
      {"another build", [] {}, std::string(64, 'a'), HL_TEST_SERVICE, kSetupDigestMismatch,
       "setup: the copy doesn't match the app's build, removed it"},
      {"no program files folder", [&] { ::setenv("HL_PROGRAMFILES", blocker.c_str(), 1); }, digest, HL_TEST_SERVICE,
       kSetupCopyFailed, "setup: couldn't make the Program Files folder"},
      {"service cannot be registered",
       [] {
         // The service's own folder would have this name, so a file in its place makes the
         // registration fail after the copy has succeeded.
         fs::create_directories(svc::service_manager_dir());
         std::ofstream(svc::service_manager_dir() / std::string(kServiceName)) << "in the way";
       },
       digest, HL_TEST_SERVICE, kSetupServiceNotRegistered, "setup: create service: IO error in winapi call"},
      {"service does not start", [] {}, digest, HL_TEST_SERVICE, kSetupServiceNotStarted,
       "setup: start service: IO error in winapi call"},
  };
  for (const auto& c : cases) {
    // Called by hand for each row, so that a row starts without the files or the blocking entry of
    // the row before; arrange must follow it, as it empties the folders.
    SetUp();
    // A fatal assertion inside SetUp returns only from SetUp, so the loop has to check for it
    // itself.
    if (HasFatalFailure()) return;
    c.arrange();
    EXPECT_EQ(setup(c.digest, kToken, c.program), c.code) << c.name;
    EXPECT_TRUE(logged(c.line)) << c.name << ": " << ::testing::PrintToString(log_messages());
    if (c.code == kSetupDigestMismatch) {
      EXPECT_FALSE(fs::exists(installed_program())) << c.name;
    }
    // Needed before the next SetUp, which resolves install_dir() from this variable.
    restore_program_files();
  }
  fs::remove(blocker);
}

TEST_F(SetupTest, StartTypeFollowsTheConfigurationOnce) {
  // No service is installed yet, so this attempt fails; the wanted value still counts as applied,
  // and the second call does nothing.
  apply_start_type();
  EXPECT_EQ(log_messages(), std::vector<std::string>{"start type: open service: IO error in winapi call"});
  apply_start_type();
  EXPECT_EQ(log_messages().size(), 1u) << "a refused change is not tried again";

  ASSERT_TRUE(install_service(HL_HELPER_PROGRAM));
  // The wanted value changes, so the next call acts again, and the one after it finds nothing new.
  HELPER_CONFIG.set(HelperConfig{.pc_uuid = "p", .auto_start = true});
  apply_start_type();
  apply_start_type();
  EXPECT_EQ(service()->query_config()->start_type, svc::SERVICE_AUTO_START);
  HELPER_CONFIG.set(HelperConfig{.pc_uuid = "p"});
  apply_start_type();
  EXPECT_EQ(service()->query_config()->start_type, svc::SERVICE_DEMAND_START);
  // Five calls leave three lines: one refused attempt and one for each of the two changes.
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"start type: open service: IO error in winapi call", "start type -> auto",
                                                      "start type -> demand"}));
}

TEST_F(SetupTest, TheServiceManagerReportsAHelperWhosePortIsTaken) {
  // Held until the test ends, so the helper cannot bind this port at any time.
  auto taken = IpcServer::bind(0);
  ASSERT_TRUE(taken);
  ::setenv("HL_HELPER_IPC_PORT", std::to_string(taken->port()).c_str(), 1);
  ::setenv("HL_HELPER_API_BASE", "http://127.0.0.1:9", 1);
  ASSERT_TRUE(install_service(HL_HELPER_PROGRAM));
  auto started = start_service();
  ::unsetenv("HL_HELPER_API_BASE");
  // The start itself counts as a success even when the helper stops again right after; the reason
  // is then read from the service's status.
  ASSERT_TRUE(started) << started.error();
  auto s = service();
  ASSERT_TRUE(s);
  // Only a guard: a helper that keeps running fails here instead of hanging.
  std::optional<svc::ServiceStatusProcess> status;
  // At most 300 rounds of 100 ms, about 30 seconds. A query that fails keeps the last status read.
  for (int i = 0; i < 300; ++i) {
    if (auto now = s->query_status()) status = *now;
    if (status && status->status.current_state == svc::SERVICE_STOPPED) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status.current_state, svc::SERVICE_STOPPED);
  // The Winsock code WSAEADDRINUSE, which the helper hands over as its exit code.
  EXPECT_EQ(status->status.win32_exit_code, 10048u) << "address in use";
}

TEST_F(SetupTest, StopAndStartOfAServiceThatIsNotThere) {
  EXPECT_TRUE(stop_service_and_wait(1s)) << "not installed counts as stopped";
  // Unlike stopping, starting needs the service to exist, so the same absence is an error here.
  EXPECT_EQ(start_service().error(), "open service: IO error in winapi call");
}

TEST_F(SetupTest, LegacyTaskIsRemovedOnlyWhenItsFileIsThere) {
  const fs::path bin = fs::path(platform::program_data_dir().value()) / "bin";
  fs::create_directories(bin);
  // Stands in for the system's scheduler tool: it repeats its arguments on standard output and
  // writes one line to standard error. Its folder goes first on PATH, so it is found ahead of any
  // other schtasks.
  std::ofstream(bin / "schtasks") << "#!/bin/sh\necho \"ran $*\"\necho 'to stderr' >&2\n";
  fs::permissions(bin / "schtasks", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  remove_legacy_task();
  EXPECT_TRUE(log_messages().empty());
  fs::create_directories(legacy_task_file().parent_path());
  std::ofstream(legacy_task_file()) << "<Task/>";
  remove_legacy_task();
  ::setenv("PATH", old_path.c_str(), 1);
  fs::remove_all(bin);
  // Standard output, then standard error (the message holds both lines).
  EXPECT_EQ(log_messages(), (std::vector<std::string>{R"($ schtasks ["/End", "/TN", "HarborlumeHelper"] -> ran /End /TN HarborlumeHelper)",
                                                      "to stderr",
                                                      R"($ schtasks ["/Delete", "/TN", "HarborlumeHelper", "/F"] -> ran /Delete /TN HarborlumeHelper /F)",
                                                      "to stderr"}));
  EXPECT_FALSE(fs::exists(legacy_task_file())) << "the deleted task is gone";
  // Gone, it is not deleted again: with no scheduler on the path the calls would fail.
  remove_legacy_task();
  // Still the two lines for each of the two commands, so the last call ran nothing.
  EXPECT_EQ(log_messages().size(), 4u);
}

TEST(SetupRules, UsableTokens) {
  // Covers both ends of the length range: 32 and 128 pass, 31 and 129 do not. The tokens ending in
  // "+", "/" or "=" are 32 long, so the character alone is what refuses them.
  const struct {
    std::string token;
    bool usable;
  } cases[] = {
      {std::string(32, 'a'), true},  {std::string(128, 'Z'), true}, {std::string(31, 'a'), false},
      {std::string(129, 'a'), false}, {std::string(31, 'a') + "+", false}, {std::string(31, 'a') + "/", false},
      {std::string(31, 'a') + "=", false}, {"abc-_DEF0123456789abcdefghijklmnop", true},
  };
  for (const auto& c : cases) EXPECT_EQ(usable_ipc_token(c.token), c.usable) << c.token;
}

TEST(SetupRules, TokenDigestListKeepsTheNewestFour) {
  using L = std::vector<std::string>;
  EXPECT_EQ(add_token_digest({}, "a"), L{"a"});
  // A digest already in the list moves to the end instead of appearing twice.
  EXPECT_EQ(add_token_digest({"a", "b"}, "a"), (L{"b", "a"}));
  // The list runs from oldest to newest, so a fifth entry pushes out the first.
  EXPECT_EQ(add_token_digest({"a", "b", "c", "d"}, "e"), (L{"b", "c", "d", "e"}));
}

TEST(SetupRules, BinaryPathIsQuotedWhenItMustBe) {
  EXPECT_EQ(service_binary_path("/opt/Harborlume/Helper/harborlume-helper"), "/opt/Harborlume/Helper/harborlume-helper");
  // The blank in "Program Files" calls for the quotes; without them the path could be read as
  // ending at that blank.
  EXPECT_EQ(service_binary_path("/Program Files/Harborlume/Helper/harborlume-helper"),
            "\"/Program Files/Harborlume/Helper/harborlume-helper\"");
}

}  // namespace
}  // namespace hl::helper
