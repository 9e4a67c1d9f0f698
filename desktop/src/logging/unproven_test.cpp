#include "logging/testing/unproven_period.hpp"
#include "logging/unproven.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "testing/files.hpp"

namespace hl {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PeerText, IsPrintableAndBounded) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"iPhone", "iPhone"},
      {"line\nbreak", "line?break"},
      {std::string(61'440, 'n'), std::string(64, 'n') + "…"},
      {std::string(63, 'n') + "éé", std::string(63, 'n') + "é…"},  // cut on a character boundary
  };
  for (const auto& c : cases) EXPECT_EQ(peer_text(c.in), c.out);
}

class Unproven : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(::testing::TempDir()) / (std::string("hl-unproven-") + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = log_file_candidate(dir_);
    std::vector<fs::path> candidates{file_};
    ASSERT_TRUE(init_file_log(candidates));
  }
  void TearDown() override {
    close_file_log();
    set_unproven_line_period_for_testing(kUnprovenLinePeriod);
    fs::remove_all(dir_);
  }
  std::string log() const { return test_support::read_text_file(file_); }
  fs::path dir_, file_;
};

// Within one period a flood of one kind writes its first line only, on the
// console and (for the logged sink) in the file; another kind has its own.
TEST_F(Unproven, AFloodWritesOneLineAKindAPeriod) {
  set_unproven_line_period_for_testing(1h);  // the whole flood falls within one period
  const std::string name(61'440, 'n');
  const std::uintmax_t before = fs::file_size(file_);
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 5'000; ++i) {
    note_unproven("request", "📱 Pairing request from: " + peer_text(name), LineSink::out_and_log);
    note_unproven("mismatch", "❌ Pairing rejected: PC UUID mismatch", LineSink::out_and_log);
    note_unproven("console only", "🔒 LAN auth: malformed token");
  }
  flush_unproven_lines();  // nothing is due yet
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "📱 Pairing request from: " + std::string(64, 'n') + "…\n" +
                     "❌ Pairing rejected: PC UUID mismatch\n"
                     "🔒 LAN auth: malformed token\n");
  const std::string written = log().substr(before);
  EXPECT_NE(written.find("] 📱 Pairing request from: nnnn"), std::string::npos);
  EXPECT_NE(written.find("] ❌ Pairing rejected: PC UUID mismatch\n"), std::string::npos);
  EXPECT_EQ(written.find("malformed token"), std::string::npos) << "the console-only sink stays off the file";
  EXPECT_LT(written.size(), 400u);
}

// With no period (as the route tests use), every line is written as it comes.
TEST_F(Unproven, WithoutAPeriodEveryLineIsWritten) {
  set_unproven_line_period_for_testing(0ms);
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) note_unproven("k", "line " + std::to_string(i));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "line 0\nline 1\nline 2\n");
}

}  // namespace
}  // namespace hl
