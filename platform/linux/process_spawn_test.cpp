// Every way this host layer starts a program hands it the standard streams
// alone: a listener or file this process holds without close-on-exec (as
// Boost.Asio's sockets are) is never open in the child.

#include "process_spawn.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/elevation.hpp"
#include "platform/opener.hpp"
#include "platform/process.hpp"

namespace hl::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Lists a shell's own descriptors: the listing runs in a child of the shell,
// so the shell's set is what it was started with.
constexpr const char* kListOwnDescriptors = "ls /proc/$$/fd; true";
const std::set<std::string> kStandardStreams = {"0", "1", "2"};

std::set<std::string> words(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path scratch_dir() { return fs::path(::testing::TempDir()) / "child-descriptors"; }

// A fresh name in the tests' own folder (a run before may have left it, with
// what it holds).
fs::path scratch(const std::string& name) {
  fs::create_directories(scratch_dir());
  fs::remove_all(scratch_dir() / name);
  return scratch_dir() / name;
}

// A TCP listener and a file held without close-on-exec, as a library that
// opens descriptors without the flag leaves them.
class InheritableDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener_, 4), 0);
    file_ = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(file_, 0);
  }
  void TearDown() override {
    ::close(listener_);
    ::close(file_);
    std::error_code ec;
    fs::remove_all(scratch_dir(), ec);
  }
  int listener_ = -1;
  int file_ = -1;
};

TEST_F(InheritableDescriptors, ADetachedProgramHoldsTheStandardStreamsAlone) {
  auto pid = detail::spawn_detached({"/bin/sleep", "30"}, detail::current_environment(), scratch("sleep.out"));
  ASSERT_TRUE(pid) << pid.error();
  // Listed once the program runs: before its exec the descriptors are the
  // starter's, and the kernel shows the new program a moment before it has
  // closed the close-on-exec ones (the starter's status pipe). A descriptor
  // handed on by mistake stays, so the listing settles on it.
  const fs::path proc = "/proc/" + std::to_string(*pid);
  std::set<std::string> fds;
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (fs::read_symlink(proc / "exe", ec).filename() == "sleep") {
      fds.clear();
      for (const auto& e : fs::directory_iterator(proc / "fd", ec)) fds.insert(e.path().filename());
      if (fds == kStandardStreams) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(*pid, SIGKILL);
  EXPECT_EQ(fds, kStandardStreams);
}

TEST_F(InheritableDescriptors, AnElevatedProgramHoldsTheStandardStreamsAlone) {
  const fs::path out = scratch("elevated.out");
  auto r = run_elevated("/bin/sh", "-c \"exec > '" + out.string() + "'; " + kListOwnDescriptors + "\"", 10s);
  ASSERT_EQ(r.kind, ElevatedOutcome::Kind::exited);
  EXPECT_EQ(words(slurp(out)), kStandardStreams);
}

TEST_F(InheritableDescriptors, ACapturedProgramHoldsTheStandardStreamsAlone) {
  auto r = run_captured("sh", {"-c", kListOwnDescriptors});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(words(r->standard_output), kStandardStreams);
}

TEST_F(InheritableDescriptors, TheFileBrowserHoldsTheStandardStreamsAlone) {
  // A stand-in xdg-open that records what the opened program was handed.
  const fs::path out = scratch("opener.out");
  const fs::path bin = scratch("bin");
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexec /bin/sh -c 'exec > \"" << out.string() << ".part\"; "
                                  << kListOwnDescriptors << "; mv \"" << out.string() << ".part\" \"" << out.string()
                                  << "\"'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  ::setenv("HL_OPENER", "xdg-open", 1);
  auto r = show_in_folder(bin / "some.log");
  ::unsetenv("HL_OPENER");
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(r) << r.error();
  for (int i = 0; i < 1000 && !fs::exists(out); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(words(slurp(out)), kStandardStreams);
}

TEST(CloseOnExec, MarksADescriptorAndRefusesAClosedOne) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(set_close_on_exec(fd));
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(fd);
  EXPECT_FALSE(set_close_on_exec(fd));
}

}  // namespace
}  // namespace hl::platform
