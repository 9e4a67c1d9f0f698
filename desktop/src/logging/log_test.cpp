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
      {kLogRolloverBytes, true},       // exactly 8 MiB stays
      {kLogRolloverBytes + 1, false},  // larger is started anew
      {9'000'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old_size);
    fs::path file = log_file_candidate(dir_);
    fs::create_directories(file.parent_path());
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << std::string(c.old_size, 'x');
    }
    std::vector<fs::path> candidates{file};
    auto opened = init_file_log(candidates);
    ASSERT_EQ(opened, file);
    log_line("after");
    close_file_log();
    std::string content = test_support::read_text_file(file);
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

// The log names the account, the devices and the addresses: the user's only.
TEST_F(LogTest, FileAndFolderAreTheUsersOnly) {
  auto mode_of = [](const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  fs::path fresh = log_file_candidate(dir_ / "fresh");
  fs::path older = log_file_candidate(dir_ / "older");  // left 0644 by an older version
  fs::create_directories(older.parent_path());
  { std::ofstream(older) << "[00:00:00.000] earlier\n"; }
  fs::permissions(older, fs::perms(0644));
  for (const auto& file : {fresh, older}) {
    SCOPED_TRACE(file);
    std::vector<fs::path> candidates{file};
    ASSERT_EQ(init_file_log(candidates), file);
    close_file_log();
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  }
  EXPECT_EQ(lines_of(test_support::read_text_file(older)).size(), 2u);  // appended to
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

TEST(LogCandidates, RoamingThenLocalThenTemp) {
  auto c = default_log_candidates();
  ASSERT_EQ(c.size(), 3u);  // the test runner sets all three folders
  EXPECT_EQ(c[0].filename(), "harborlume.log");
  EXPECT_EQ(c[0].parent_path().filename(), "Harborlume");
  EXPECT_EQ(c[1].parent_path().filename(), "Harborlume");
  EXPECT_NE(c[0], c[1]);
  EXPECT_NE(c[2].parent_path().filename(), "Harborlume");
}

}  // namespace
}  // namespace hl
