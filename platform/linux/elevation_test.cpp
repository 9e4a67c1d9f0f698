/*
 * Runs small shell scripts and copied system programs through run_elevated and checks the outcome
 * kind and, where a program ran to its end, the exit code. The scripts are written to the test
 * temp folder just before use. The last test opens a program, puts another at its path and then
 * runs the one it holds.
 */
#include "platform/elevation.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace hl::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = ElevatedOutcome::Kind;

fs::path script(const std::string& name, const std::string& body) {
  fs::create_directories(::testing::TempDir());
  fs::path p = fs::path(::testing::TempDir()) / name;
  // The temporary stream closes at the end of this statement; Linux refuses to execute a file
  // still open for writing (ETXTBSY).
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  // Without the execute bit run_elevated would answer blocked.
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

TEST(Elevation, ReturnsTheExitCode) {
  auto r = run_elevated(script("exit4.sh", "exit 4").string(), "", 10s);
  EXPECT_EQ(r.kind, Kind::exited);
  EXPECT_EQ(r.exit_code, 4u);
}

TEST(Elevation, PassesParametersAndStandardInput) {
  // Exits 0 only when both arguments and the line on standard input arrived whole.
  auto s = script("args.sh", R"([ "$1" = "--setup" ] && [ "$2" = "a b" ] && read line && [ "$line" = "tok-123" ])");
  // The newline matters: read returns non-zero when input ends without one, which would break the
  // && chain.
  auto r = run_elevated(s.string(), R"(--setup "a b")", 10s, "tok-123\n");
  EXPECT_EQ(r.kind, Kind::exited);
  EXPECT_EQ(r.exit_code, 0u);
}

TEST(Elevation, MissingFileIsBlocked) {
  EXPECT_EQ(run_elevated("/nonexistent/harborlume-helper", "--setup", 1s).kind, Kind::blocked);
}

TEST(Elevation, StillRunningAfterTheTimeOut) {
  // The script outlives the 200 ms wait and is left running, so the test doesn't take 5 s.
  auto r = run_elevated(script("slow.sh", "sleep 5").string(), "", 200ms);
  EXPECT_EQ(r.kind, Kind::timed_out);
}

TEST(Elevation, DeclinedPrompt) {
  ::setenv("HL_ELEVATION_ANSWER", "decline", 1);
  // The variable is checked before anything is started, so the script never runs.
  auto r = run_elevated(script("exit0.sh", "exit 0").string(), "", 1s);
  ::unsetenv("HL_ELEVATION_ANSWER");
  EXPECT_EQ(r.kind, Kind::cancelled);
}

}  // namespace
}  // namespace hl::platform

#include "platform/held_file.hpp"

namespace hl::platform {
namespace {

TEST(HeldFile, RunsTheFileThatWasOpenedEvenWhenThePathIsReplaced) {
  fs::create_directories(::testing::TempDir());
  const fs::path path = fs::path(::testing::TempDir()) / "held-program";
  const fs::path other = fs::path(::testing::TempDir()) / "held-program-new";
  fs::copy_file("/bin/false", path, fs::copy_options::overwrite_existing);
  fs::copy_file("/bin/true", other, fs::copy_options::overwrite_existing);
  auto held = HeldFile::open(path);
  ASSERT_TRUE(held);
  std::array<std::uint8_t, 4> magic{};
  ASSERT_EQ(held->read(magic).value_or(0), 4u);
  EXPECT_EQ(magic[1], 'E');
  // Another program takes the path; the held one is what runs.
  fs::rename(other, path);
  // The rename changed only what the name refers to; exit code 0 here would mean the path was
  // looked up again.
  auto r = run_elevated(held->exec_path(), "", 10s);
  EXPECT_EQ(r.kind, Kind::exited);
  EXPECT_EQ(r.exit_code, 1u) << "false, not true";
  EXPECT_FALSE(HeldFile::open("/nonexistent/file"));
}

}  // namespace
}  // namespace hl::platform
