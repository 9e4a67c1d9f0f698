/*
 * Pins the date text, the feed addresses, the channel switch and the JSON replies. The fixture
 * adds to the scripted updater a fresh directory for the configuration and the log, so a test can
 * read back what a switch saved and logged. Replies are mostly compared as whole strings, so key
 * order and spacing count too. EARLY_ACCESS is shared by the whole process, and the tests that
 * need early access set it themselves.
 */
#include "updates/channel.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "testing/files.hpp"
#include "updates/feature.hpp"
#include "updates/testing/scripted_test.hpp"

namespace hl::updates {
namespace {
namespace fs = std::filesystem;
using testing::offered;
using testing::ScriptedUpdates;

TEST(DateText, RendersTheDateForTheWindow) {
  struct Case {
    platform::UpdateDate date;
    const char* text;
  };
  // Fields run from year to second, then nanoseconds and the offset in seconds. The hour has no
  // leading zero while the year is padded to four digits; 9000 s is 2 h 30 min, and 45 s shows
  // that an offset keeps its seconds.
  const Case cases[] = {
      {{2025, 3, 4, 5, 6, 7, 0, 0}, "2025-03-04 5:06:07.0 +00:00:00"},
      {{2025, 12, 31, 23, 59, 59, 500'000'000, 0}, "2025-12-31 23:59:59.5 +00:00:00"},
      {{2024, 2, 29, 0, 0, 0, 123'456'789, -28800}, "2024-02-29 0:00:00.123456789 -08:00:00"},
      {{2024, 2, 29, 10, 0, 0, 1000, 9000}, "2024-02-29 10:00:00.000001 +02:30:00"},
      {{987, 1, 2, 3, 4, 5, 0, 45}, "0987-01-02 3:04:05.0 +00:00:45"},
  };
  for (const Case& c : cases) EXPECT_EQ(date_text(c.date), c.text);
}

TEST(Channel, FeedsLieOnTheUpdateSite) {
  EXPECT_EQ(stable_feed_url(), testing::update_site_peer().url("/releases/latest.json"));
  EXPECT_EQ(early_access_feed_url(), testing::update_site_peer().url("/releases/beta.json"));
  // No maker is needed: only the settings are read and no updater is built.
  UpdatesFeature updates;
  const auto settings = configured_updater_settings(updates);
  EXPECT_EQ(settings.endpoints, std::vector<std::string>{stable_feed_url()});
  EXPECT_EQ(settings.install_mode, "quiet");
  // Comes from product_version(), so this literal has to change along with the product's version.
  EXPECT_EQ(settings.current_version, "1.0.1");
  // Only the key's length is pinned, so a replacement key of another length fails here.
  EXPECT_EQ(settings.public_key.size(), 152u);
}

class ChannelTest : public ScriptedUpdates {
 protected:
  // The base fixture is set up first; the state is then filled in by hand, with a settings store
  // so that a switch has somewhere to record its value.
  void SetUp() override {
    ScriptedUpdates::SetUp();
    dir_ = fs::path(std::getenv("TMPDIR")) / "channel-test";
    // Files left by an earlier test would upset the check that no configuration exists and the
    // counts of log entries.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    set_this_pc_uuid("pc-1");
    state_.pc_device_name = "Desk";
    state_.server_port = 5000;
    state_.config_file = dir_ / "config.json";
    state_.settings = std::make_shared<Global<AppSettings>>(AppSettings{});
    init_file_log(std::vector<fs::path>{dir_ / "harborlume.log"});
  }
  void TearDown() override {
    // Closes the log before the next SetUp removes the directory it lies in.
    close_file_log();
    ScriptedUpdates::TearDown();
  }
  // Counts occurrences, not lines: a text found twice on one line counts as two. The search
  // resumes one byte after each match.
  int log_lines_with(const std::string& text) {
    std::string log = test_support::read_text_file(dir_ / "harborlume.log");
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  fs::path dir_;
  AppState state_;
};

// Builds an updater on either side of the flag change and compares the endpoint lists recorded for
// them. A list of exactly one address shows that early access replaces the stable feed instead of
// adding to it.
TEST_F(ChannelTest, EachChannelUsesOnlyItsOwnFeed) {
  ASSERT_TRUE(updater_for_channel(updates()).has_value());
  EARLY_ACCESS.store(true);
  ASSERT_TRUE(updater_for_channel(updates()).has_value());
  const auto endpoints = recorded().endpoints;
  ASSERT_EQ(endpoints.size(), 2u);
  EXPECT_EQ(endpoints[0], std::vector<std::string>{stable_feed_url()});
  EXPECT_EQ(endpoints[1], std::vector<std::string>{early_access_feed_url()});
}

TEST_F(ChannelTest, AnUpdaterThatCannotBeBuiltIsNotAvailable) {
  use_maker([](const platform::UpdaterBuilder&) -> UpdaterResult {
    return std::unexpected(std::string("The update key is not base64 text."));
  });
  // The failure comes from building, before any check, so the text has the "Updater not available"
  // prefix and not "Update check failed".
  auto r = check_for_updates(updates());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Updater not available: The update key is not base64 text.");
}

TEST_F(ChannelTest, SwitchingTheChannelSavesLogsAndDropsTheFetchedUpdate) {
  // The slot is filled first, so that both keeping and dropping its content can be seen.
  updates().DOWNLOADED_UPDATE_SLOT.set(DownloadedUpdate{offered("1.0.2"), "x"});
  // The value in force: nothing saved, logged or dropped.
  EXPECT_FALSE(set_early_access_updates(updates(), state_, false));
  // The switch returns before it reaches persist_settings, so the file has not even been created.
  EXPECT_FALSE(fs::exists(state_.config_file));
  EXPECT_TRUE(updates().DOWNLOADED_UPDATE_SLOT.get().has_value());
  EXPECT_EQ(log_lines_with("🧪 Early access updates"), 0);

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(set_early_access_updates(updates(), state_, true));
  EXPECT_TRUE(get_early_access_updates());
  EXPECT_FALSE(updates().DOWNLOADED_UPDATE_SLOT.get().has_value());
  auto saved = nlohmann::json::parse(test_support::read_text_file(state_.config_file));
  EXPECT_EQ(saved["settings"]["early_access"], true);
  EXPECT_TRUE(state_.settings->get().early_access);

  // The first switch emptied the slot; without refilling it, the check after switching back would
  // pass whatever the code did.
  updates().DOWNLOADED_UPDATE_SLOT.set(DownloadedUpdate{offered("1.1.0-beta.1"), "y"});
  EXPECT_FALSE(set_early_access_updates(updates(), state_, false));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("🧪 Early access updates on\n"), std::string::npos);
  EXPECT_NE(out.find("🧪 Early access updates off\n"), std::string::npos);
  EXPECT_FALSE(updates().DOWNLOADED_UPDATE_SLOT.get().has_value());
  EXPECT_EQ(nlohmann::json::parse(test_support::read_text_file(state_.config_file))["settings"]["early_access"], false);
  // The leading "] " matches the end of the prefix on a log line, and the count of 1 shows that
  // each switch is logged once.
  EXPECT_EQ(log_lines_with("] 🧪 Early access updates on"), 1);
  EXPECT_EQ(log_lines_with("] 🧪 Early access updates off"), 1);
}

TEST_F(ChannelTest, CheckReportsWhatTheFeedOffers) {
  // Each case sets either answer or error; the loop chooses its checks by whether answer is set.
  struct Case {
    const char* name;
    std::expected<std::optional<platform::Update>, std::string> check;
    std::optional<std::string> answer;
    std::optional<std::string> error;
  };
  // An update with neither notes nor date: the reply keeps both keys, with an empty string for the
  // body and null for the date.
  platform::Update bare = offered("1.0.2", std::nullopt);
  bare.date.reset();
  const Case cases[] = {
      {"up to date", std::optional<platform::Update>(), R"({"available":false})", {}},
      {"newer", std::optional<platform::Update>(offered("1.0.2")),
       R"({"available":true,"body":"Notes.","date":"2025-03-04 5:06:07.0 +00:00:00","version":"1.0.2"})", {}},
      {"no notes, no date", std::optional<platform::Update>(bare),
       R"({"available":true,"body":"","date":null,"version":"1.0.2"})", {}},
      {"failed", std::unexpected(std::string("The request timed out.")), {},
       "Update check failed: The request timed out."},
  };
  for (const Case& c : cases) {
    // Only the scripted check result changes from case to case.
    edit([&](testing::Script& s) { s.check = c.check; });
    ::testing::internal::CaptureStderr();
    auto r = check_for_updates(updates());
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.answer) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.answer) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
      // The text is fixed because a single case fails; another failing case would need its own
      // expected line.
      EXPECT_NE(err.find("❌ Update check failed: The request timed out."), std::string::npos);
    }
  }
  // A check answers through its return value and log lines only; it sends no events to the page.
  EXPECT_TRUE(events().empty());
}

TEST_F(ChannelTest, CheckLeavesAFetchedUpdateAlone) {
  updates().DOWNLOADED_UPDATE_SLOT.set(DownloadedUpdate{offered("1.0.2"), "x"});
  edit([](testing::Script& s) { s.check = std::optional<platform::Update>(offered("1.0.2")); });
  auto r = check_for_updates(updates());
  ASSERT_TRUE(r.has_value());
  // The "ready" key belongs to update_info_json, which describes a fetched update. A plain check
  // leaves it out even while the slot is full.
  EXPECT_EQ(nlohmann::json::parse(*r).contains("ready"), false);
  EXPECT_TRUE(updates().DOWNLOADED_UPDATE_SLOT.get().has_value());
  EXPECT_EQ(recorded().downloads, 0);
}

// Same keys as a check's reply plus "ready", which sorts between "date" and "version".
TEST(UpdateInfo, DescribesAFetchedUpdate) {
  EXPECT_EQ(update_info_json(offered("1.0.2")),
            R"({"available":true,"body":"Notes.","date":"2025-03-04 5:06:07.0 +00:00:00","ready":true,"version":"1.0.2"})");
  platform::Update bare = offered("1.0.2", std::nullopt);
  bare.date.reset();
  EXPECT_EQ(update_info_json(bare), R"({"available":true,"body":"","date":null,"ready":true,"version":"1.0.2"})");
}

}  // namespace
}  // namespace hl::updates
