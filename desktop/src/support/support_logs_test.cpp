/*
 * Tests the support-logs step from the pure helpers up to the folder on disk. The log tail and
 * link matching are checked with tables of strings; the fixture tests write logs into a source
 * folder, call the real functions and look at the copies, their permissions and the journal. That
 * journal is the platform's record of host actions, and it stands in for seeing a window open. The
 * fixture needs XDG_CONFIG_HOME and XDG_CACHE_HOME to be set, and it deletes the folders it uses
 * there.
 */
#include "support/support_logs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/power.hpp"
#include "testing/files.hpp"

namespace hl::support {
namespace {
namespace fs = std::filesystem;

// Covers both sides of the limit: a log of exactly kLogTailBytes is kept whole, while a longer one
// loses its first, probably partial, line.
TEST(LogTail, KeepsTheLast2MiBFromALineStart) {
  const std::size_t k = kLogTailBytes;
  struct Case {
    const char* name;
    std::string log;
    std::string kept;
  };
  std::string five(5 * 1024 * 1024, 'a');
  // A line feed 10 bytes into the last 2 MiB, and one later on.
  five[five.size() - k + 10] = '\n';
  // The later feed shows that the cut is made at the first feed of the tail. That one is at offset
  // 10, so the kept text starts at offset 11.
  five[five.size() - 100] = '\n';
  // The 100 feeds lie just before the last k bytes, so the tail has none and is kept in full.
  std::string no_feed = std::string(100, '\n') + std::string(k, 'b');
  const Case cases[] = {
      {"small", "one\ntwo\n", "one\ntwo\n"},
      {"exactly the limit", std::string(k, 'c'), std::string(k, 'c')},
      {"5 MiB", five, five.substr(five.size() - k + 11)},
      {"a tail without a line feed", no_feed, std::string(k, 'b')},
      {"empty", "", ""},
  };
  // Comparing inside EXPECT_TRUE prints only the row's name on failure, not megabytes of log text.
  for (const Case& c : cases) EXPECT_TRUE(log_tail(c.log) == c.kept) << c.name;
}

// Any web page can hand the program a link of its scheme: only the link
// itself opens the logs, with nothing after it but a "/" or a query.
TEST(SupportLink, MatchesOnlyTheLinkItself) {
  struct Case {
    std::vector<std::string> args;
    bool linked;
  };
  // Only one "/" is taken off after the link, so "//" leaves "/" and is refused, and so is "#x",
  // which is neither empty nor a query. Matching is by case and from the first character, so
  // capitals, a leading space or the link inside another link's query do not count.
  const Case cases[] = {
      {{"harborlume://support-logs"}, true},
      {{"--autostart", "harborlume://support-logs/"}, true},
      {{"harborlume://support-logs?from=mail"}, true},
      {{"harborlume://support-logs/?from=mail"}, true},
      {{"/tmp/a.txt", "harborlume://auth-callback?code=1", "harborlume://support-logs"}, true},
      {{"harborlume://support-logsXYZ/../../etc/passwd"}, false},
      {{"harborlume://support-logs/../../etc/passwd"}, false},
      {{"harborlume://support-logs//"}, false},
      {{"harborlume://support-logs#x"}, false},
      {{"HARBORLUME://SUPPORT-LOGS/"}, false},
      {{"Harborlume://Support-Logs?from=mail"}, false},
      {{"harborlume://support-log"}, false},  // 24 characters
      {{"harborlume://magic-link?x=1"}, false},
      {{"harborlume://magic-link?next=harborlume://support-logs"}, false},
      {{" harborlume://support-logs"}, false},
      {{}, false},
  };
  // The last argument labels a failure; the check for an empty list is needed because back() on an
  // empty vector is undefined.
  for (const Case& c : cases) EXPECT_EQ(has_support_logs_link(c.args), c.linked) << (c.args.empty() ? "" : c.args.back());
}

// Gives each test an empty source folder, no target folder and no journal, so whatever a test
// finds there came from its own calls.
class SupportLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = fs::path(std::getenv("XDG_CONFIG_HOME")) / "Harborlume";
    fs::remove_all(source_);
    fs::create_directories(source_);
    fs::remove_all(support_logs_dir());
    fs::remove(platform::host_actions_log_path());
  }
  // Binary mode keeps the bytes exactly as given, which the size checks rely on.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(source_ / name, std::ios::binary) << text;
  }
  // Reads as empty when no host action was recorded, which tests use to show that nothing was
  // opened.
  std::string journal() { return test_support::read_text_file(platform::host_actions_log_path()); }
  fs::path source_;
};

TEST_F(SupportLogs, LivesInTheUsersOwnTemporaryFolderPrivately) {
  // The copies hold the pairing lines and the Bluetooth pairing code: not in
  // the shared temporary folder, and readable by the user alone.
  EXPECT_EQ(support_logs_dir(), fs::path(std::getenv("XDG_CACHE_HOME")) / "Harborlume logs");
  write("harborlume.log", "paired\n");
  write("ancs.log", "passkey 123456\n");
  ::umask(022);
  // The umask set above would leave new files readable by everyone, so the strict permissions
  // checked below must come from the code itself.
  ASSERT_TRUE(open_logs_folder().has_value());
  EXPECT_EQ(fs::status(support_logs_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const char* name : {"harborlume.log", "ancs.log"})
    EXPECT_EQ(fs::status(support_logs_dir() / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
}

TEST_F(SupportLogs, AFolderAnotherAccountMadeFirstIsRefused) {
  // Only root may give a folder to another account, so the test is skipped for ordinary users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another account";
  write("harborlume.log", "paired\n");
  fs::create_directories(support_logs_dir());
  ASSERT_EQ(::chown(support_logs_dir().c_str(), 65534, 65534), 0);
  auto r = open_logs_folder();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "The folder " + support_logs_dir().string() + " is not private to this user.");
  // The refusal must come before the copying: no log may land in the other account's folder, and
  // it is not shown either.
  EXPECT_FALSE(fs::exists(support_logs_dir() / "harborlume.log"));
  EXPECT_EQ(journal(), "");
}

TEST_F(SupportLogs, CopiesBothLogsAndSelectsTheDesktopLog) {
  write("harborlume.log", "[10:00:00.000] started\n");
  write("ancs.log", "[12-15 10:00:00] bonded\n");
  ASSERT_TRUE(open_logs_folder().has_value());
  EXPECT_EQ(test_support::read_text_file(support_logs_dir() / "harborlume.log"), "[10:00:00.000] started\n");
  EXPECT_EQ(test_support::read_text_file(support_logs_dir() / "ancs.log"), "[12-15 10:00:00] bonded\n");
  // harborlume.log is first in the copying order, so it is the one selected when both logs exist.
  EXPECT_NE(journal().find("Z show in folder " + (support_logs_dir() / "harborlume.log").string() + "\n"),
            std::string::npos)
      << journal();
  // The source must be left as it was; only the copy is written.
  EXPECT_EQ(test_support::read_text_file(source_ / "harborlume.log"), "[10:00:00.000] started\n");
}

TEST_F(SupportLogs, WithOnlyTheMirroringLogItIsSelected) {
  write("ancs.log", "only this\n");
  // The target folder and an older copy exist beforehand, so this also covers reusing the folder
  // and replacing a file in it. The shorter new text must leave nothing of the old one behind.
  fs::create_directories(support_logs_dir());
  std::ofstream(support_logs_dir() / "ancs.log") << "an older copy that is replaced";
  ASSERT_TRUE(open_logs_folder().has_value());
  EXPECT_EQ(test_support::read_text_file(support_logs_dir() / "ancs.log"), "only this\n");
  EXPECT_FALSE(fs::exists(support_logs_dir() / "harborlume.log"));
  EXPECT_NE(journal().find("show in folder " + (support_logs_dir() / "ancs.log").string()), std::string::npos);
}

TEST_F(SupportLogs, ALargeLogIsCopiedAsItsTail) {
  std::string big(3 * 1024 * 1024, 'x');
  // The feed is at offset 5 of the tail, so six bytes are dropped and the copy has 2,097,152 - 6 =
  // 2,097,146 bytes.
  big[big.size() - kLogTailBytes + 5] = '\n';
  write("harborlume.log", big);
  ASSERT_TRUE(open_logs_folder().has_value());
  EXPECT_EQ(fs::file_size(support_logs_dir() / "harborlume.log"), kLogTailBytes - 6);
  EXPECT_EQ(fs::file_size(source_ / "harborlume.log"), big.size());
}

// The source folder exists but is empty, so both reads fail and nothing is selected. The error
// comes before the folder would be shown, hence the empty journal.
TEST_F(SupportLogs, SaysWhenThereIsNothingToCopy) {
  auto r = open_logs_folder();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No log files yet");
  EXPECT_EQ(journal(), "");
}

TEST_F(SupportLogs, TheLinkOpensTheFolder) {
  write("harborlume.log", "x\n");
  // A link that only begins like it copies nothing and opens nothing.
  EXPECT_FALSE(open_logs_if_linked(std::vector<std::string>{"harborlume://support-logsXYZ/../../etc/passwd"}));
  // SetUp removed the target folder, so its absence shows that open_logs_folder() was not run.
  EXPECT_FALSE(fs::exists(support_logs_dir()));
  EXPECT_EQ(journal(), "");
  const std::vector<std::string> args = {"harborlume://support-logs/"};
  EXPECT_TRUE(open_logs_if_linked(args));
  EXPECT_TRUE(fs::exists(support_logs_dir() / "harborlume.log"));
  // The earlier call left its copies in place, so only the return value is checked here.
  EXPECT_FALSE(open_logs_if_linked(std::vector<std::string>{"--autostart"}));
}

TEST_F(SupportLogs, NetworkSettingsGoToTheShell) {
  open_network_settings();
  // open_network_settings() returns nothing, so the journal is the only evidence of what was asked
  // of the shell.
  EXPECT_NE(journal().find("Z shell open ms-settings:network-status\n"), std::string::npos);
}

}  // namespace
}  // namespace hl::support
