#include "logging/log.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "logging/console.hpp"
#include "platform/folders.hpp"
#include "testing/files.hpp"

namespace hl {
namespace {
namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The umask of a block, put back at its end.
struct UmaskScope {
  explicit UmaskScope(mode_t mask) : before(::umask(mask)) {}
  ~UmaskScope() { ::umask(before); }
  mode_t before;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test runner points TMPDIR at a fresh folder that may not exist yet.
    if (const char* tmp = std::getenv("TMPDIR")) fs::create_directories(tmp);
    dir_ = fs::temp_directory_path() / ("hl-log-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    close_file_log();
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST(LogFormat, CandidateAndClock) {
  EXPECT_EQ(log_file_candidate("/base"), fs::path("/base/Harborlume/harborlume.log"));
  EXPECT_TRUE(std::regex_match(local_clock_text(), std::regex(R"(\d{2}:\d{2}:\d{2}\.\d{3})")));
  EXPECT_TRUE(std::regex_match(log_banner_text(),
                               std::regex(R"(===== Harborlume Desktop v\S+ started \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} =====)")));
}

TEST_F(LogTest, LineBeforeInitWritesNothing) {
  log_line("nowhere");  // must not fail
  SUCCEED();
}

TEST_F(LogTest, Rollover) {
  struct Case {
    std::uintmax_t old_size;
    bool kept;
  };
  const Case cases[] = {
      {0, true},
      {kLogRolloverBytes, true},       // exactly 8 MiB stays (and the banner takes it past: see below)
      {kLogRolloverBytes + 1, false},  // larger is started anew, the old file kept as the previous one
      {9'000'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old_size);
    fs::path file = log_file_candidate(dir_);
    fs::create_directories(file.parent_path());
    fs::remove(previous_log_file(file));
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << std::string(c.old_size, 'x');
    }
    std::vector<fs::path> candidates{file};
    auto opened = init_file_log(candidates);
    ASSERT_EQ(opened, file);
    const bool full_after_banner = fs::file_size(file) > kLogRolloverBytes;
    log_line("after");
    close_file_log();
    std::string content = test_support::read_text_file(file);
    if (full_after_banner) {
      // Kept at the start, so the banner took it past 8 MiB; the rule of the
      // start holds before every line: the next line begins the file anew.
      EXPECT_TRUE(c.kept);
      auto lines = lines_of(content);
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_TRUE(lines[0].ends_with("] 📝 log started anew: it had reached 8388608 bytes; the lines before are in "
                                     "harborlume.log.1"))
          << lines[0];
      EXPECT_TRUE(lines[1].ends_with("] after"));
      EXPECT_TRUE(test_support::read_text_file(previous_log_file(file)).starts_with(std::string(c.old_size, 'x')));
      continue;
    }
    if (!c.kept) {
      EXPECT_EQ(test_support::read_text_file(previous_log_file(file)), std::string(c.old_size, 'x'));
    } else {
      EXPECT_FALSE(fs::exists(previous_log_file(file)));
    }
    std::string tail = content.substr(c.kept ? c.old_size : 0);
    if (c.kept) {
      EXPECT_EQ(content.substr(0, c.old_size), std::string(c.old_size, 'x'));
    }
    auto lines = lines_of(tail);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[\d{2}:\d{2}:\d{2}\.\d{3}\] ===== Harborlume Desktop v.* =====)")));
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[\d{2}:\d{2}:\d{2}\.\d{3}\] after)")));
  }
}

TEST_F(LogTest, UnwritableCandidateIsSkippedAndNamedAfterBanner) {
  fs::path blocked = dir_ / "blocked";
  fs::create_directories(blocked);
  // A plain file where the Harborlume folder should be makes the first candidate unwritable.
  { std::ofstream(blocked / "Harborlume") << "file"; }
  fs::path first = log_file_candidate(blocked);
  fs::path second = log_file_candidate(dir_ / "local");
  std::vector<fs::path> candidates{first, second};
  ASSERT_EQ(init_file_log(candidates), second);
  log_line("📋 emoji survive");
  close_file_log();
  auto lines = lines_of(test_support::read_text_file(second));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("===== Harborlume Desktop v"), std::string::npos);
  EXPECT_NE(lines[1].find("] ⚠️ log not writable at " + first.string() + ": "), std::string::npos);
  EXPECT_NE(lines[2].find("] 📋 emoji survive"), std::string::npos);
}

TEST_F(LogTest, RunsAppendBanners) {
  fs::path file = log_file_candidate(dir_);
  std::vector<fs::path> candidates{file};
  for (int run = 0; run < 3; ++run) {
    ASSERT_TRUE(init_file_log(candidates));
    close_file_log();
  }
  auto lines = lines_of(test_support::read_text_file(file));
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) EXPECT_NE(l.find("===== Harborlume Desktop v"), std::string::npos);
}

// The log names the account, the devices and the addresses: the user's only,
// whatever the umask.
TEST_F(LogTest, FileAndFolderAreTheUsersOnly) {
  for (mode_t mask : {mode_t{022}, mode_t{002}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    UmaskScope umask(mask);
    const fs::path base = dir_ / ("mask" + std::to_string(mask));
    fs::path fresh = log_file_candidate(base / "fresh");
    fs::path older = log_file_candidate(base / "older");  // left 0644 by an older version
    fs::path own_temp = base / "cache" / "deeper" / "harborlume.log";  // the last candidate's kind of place
    fs::create_directories(older.parent_path());
    { std::ofstream(older) << "[00:00:00.000] earlier\n"; }
    fs::permissions(older, fs::perms(0644));
    for (const auto& file : {fresh, older, own_temp}) {
      SCOPED_TRACE(file);
      std::vector<fs::path> candidates{file};
      ASSERT_EQ(init_file_log(candidates), file);
      close_file_log();
      EXPECT_EQ(mode_of(file), 0600u);
      EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    }
    EXPECT_EQ(mode_of(base / "cache"), 0700u) << "a missing parent of the last candidate is made private too";
    EXPECT_EQ(lines_of(test_support::read_text_file(older)).size(), 2u);  // appended to
  }
}

// A name planted as a link (to a file the link's maker wants filled, or
// reads) is not written through; the next candidate is used.
TEST_F(LogTest, ALinkAtTheLogsPlaceIsNotFollowed) {
  const fs::path target = dir_ / "elsewhere.txt";
  { std::ofstream(target) << "theirs\n"; }
  const fs::path planted = log_file_candidate(dir_ / "planted");
  fs::create_directories(planted.parent_path());
  fs::create_symlink(target, planted);
  const fs::path next = log_file_candidate(dir_ / "next");
  std::vector<fs::path> candidates{planted, next};
  ASSERT_EQ(init_file_log(candidates), next);
  close_file_log();
  EXPECT_EQ(test_support::read_text_file(target), "theirs\n");
  EXPECT_FALSE(open_log_file(planted));
}

// Every line of the console reaches the file: a program started from the
// desktop's menu has no console. A token in a line (the page's address) does not.
TEST_F(LogTest, TheConsolesLinesReachTheFileWithoutTokens) {
  const fs::path file = log_file_candidate(dir_);
  std::vector<fs::path> candidates{file};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(init_file_log(candidates));
  say_fail("a received file could not be moved into place");
  say_warn("the helper service is not running");
  err_line("⚠️ helper credential not registered: HTTP 500");
  out_line("🔓 Signed in - LAN server open");
  out_line("🌐 LAN address is now 192.168.1.20");
  out_line("🌐 Page: http://127.0.0.1:40123/?token=5f2a9c0d1e&x=1");
  out_line("token= alone, and a token=\"abc\" quoted");
  close_file_log();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("🔓 Signed in - LAN server open\n"), std::string::npos);
  EXPECT_NE(out.find("?token=5f2a9c0d1e&x=1\n"), std::string::npos) << "the console keeps the address whole";
  EXPECT_NE(err.find("❌ a received file could not be moved into place\n"), std::string::npos);
  auto lines = lines_of(test_support::read_text_file(file));
  const std::vector<std::string> texts = {"❌ a received file could not be moved into place",
                                          "⚠️ the helper service is not running",
                                          "⚠️ helper credential not registered: HTTP 500",
                                          "🔓 Signed in - LAN server open",
                                          "🌐 LAN address is now 192.168.1.20",
                                          "🌐 Page: http://127.0.0.1:40123/?token=…&x=1",
                                          "token= alone, and a token=… quoted"};
  ASSERT_EQ(lines.size(), texts.size() + 1);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_TRUE(lines[i + 1].ends_with("] " + texts[i])) << lines[i + 1];
  }
}

// The file never holds more than one line beyond kLogRolloverBytes, however
// long the run.
TEST_F(LogTest, RollsOverAsItIsWritten) {
  const fs::path file = log_file_candidate(dir_);
  fs::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string(kLogRolloverBytes - 100, 'x');  // kept at the start: not over the size
  }
  std::vector<fs::path> candidates{file};
  ASSERT_TRUE(init_file_log(candidates));
  const std::string text(1000, 'y');
  std::uintmax_t largest = 0;
  int anew = 0;
  const std::size_t one_line = std::string("[00:00:00.000] ").size() + text.size() + 1;
  std::uintmax_t before = fs::file_size(file);
  for (int i = 0; i < 9000; ++i) {  // about 9 MB of lines
    log_line(text);
    const std::uintmax_t size = fs::file_size(file);
    largest = std::max(largest, size);
    if (size < before) ++anew;
    before = size;
  }
  close_file_log();
  EXPECT_LE(largest, kLogRolloverBytes + one_line);
  EXPECT_EQ(anew, 2) << "once for the old run's bytes, once more for this run's";
  auto lines = lines_of(test_support::read_text_file(file));
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\[\d{2}:\d{2}:\d{2}\.\d{3}\] 📝 log started anew: it had reached 8388608 bytes; the lines before are in harborlume\.log\.1)")))
      << lines[0];
  EXPECT_TRUE(lines.back().ends_with("] " + text));
  EXPECT_LE(fs::file_size(previous_log_file(file)), kLogRolloverBytes + one_line);
}

// A real failure logged just before a flood of other lines is still there
// when the flood has filled the file: the file rolls over into the previous
// one, which holds the failure, instead of being emptied.
TEST_F(LogTest, ALineJustBeforeAFloodSurvivesTheRollover) {
  const fs::path file = log_file_candidate(dir_);
  std::vector<fs::path> candidates{file};
  ASSERT_TRUE(init_file_log(candidates));
  log_line("❌ a received file could not be moved into place");
  const std::string flood(1000, 'f');
  for (int i = 0; i < 9000; ++i) log_line(flood);  // past the size once
  close_file_log();
  const std::string both = test_support::read_text_file(previous_log_file(file)) + test_support::read_text_file(file);
  EXPECT_NE(both.find("] ❌ a received file could not be moved into place\n"), std::string::npos);
  EXPECT_LE(fs::file_size(file), kLogRolloverBytes);
}

// Where the previous file's name can't be taken (a folder holds it), the
// file is emptied instead: bounded first.
TEST_F(LogTest, ARolloverThatCantRenameEmptiesTheFile) {
  const fs::path file = log_file_candidate(dir_);
  fs::create_directories(previous_log_file(file) / "in-the-way");
  std::vector<fs::path> candidates{file};
  ASSERT_TRUE(init_file_log(candidates));
  const std::string flood(1000, 'f');
  for (int i = 0; i < 9000; ++i) log_line(flood);
  close_file_log();
  EXPECT_LE(fs::file_size(file), kLogRolloverBytes);
  EXPECT_TRUE(lines_of(test_support::read_text_file(file))[0].ends_with("] 📝 log started anew: it had reached 8388608 bytes"));
  EXPECT_TRUE(fs::is_directory(previous_log_file(file) / "in-the-way"));
}

TEST_F(LogTest, ALongLineIsCut) {
  const fs::path file = log_file_candidate(dir_);
  std::vector<fs::path> candidates{file};
  ASSERT_TRUE(init_file_log(candidates));
  // "é" is two bytes, and the cut falls between the two of one of them.
  std::string name;
  for (int i = 0; i < 10'000; ++i) name += "é";
  log_line("📱 Pairing request from: " + name);
  log_line("next");
  close_file_log();
  auto lines = lines_of(test_support::read_text_file(file));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_LE(lines[1].size(), std::string("[00:00:00.000] ").size() + kLogLineMax + std::string("…").size());
  EXPECT_TRUE(lines[1].ends_with("é…")) << lines[1].substr(lines[1].size() - 10);
  EXPECT_TRUE(lines[2].ends_with("] next"));
}

TEST_F(LogTest, NoWritableCandidateOpensNothing) {
  { std::ofstream(dir_ / "Harborlume") << "file"; }
  std::vector<fs::path> candidates{log_file_candidate(dir_)};
  EXPECT_FALSE(init_file_log(candidates));
  log_line("dropped");
}

}  // namespace
}  // namespace hl

namespace hl {
namespace {

TEST(LogCandidates, RoamingThenLocalThenTheAccountsOwnTemp) {
  auto c = default_log_candidates();
  ASSERT_EQ(c.size(), 3u);  // the test runner sets all three folders
  EXPECT_EQ(c[0].filename(), "harborlume.log");
  EXPECT_EQ(c[0].parent_path().filename(), "Harborlume");
  EXPECT_EQ(c[1].parent_path().filename(), "Harborlume");
  EXPECT_NE(c[0], c[1]);
  // Never the shared temporary folder, where another account could make the name first.
  EXPECT_EQ(c[2], *platform::user_temp_dir() / "harborlume.log");
  EXPECT_NE(c[2].parent_path(), *platform::temp_dir());
}

}  // namespace
}  // namespace hl
