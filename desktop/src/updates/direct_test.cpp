/*
 * Tests the percentage arithmetic, the one-step update against a scripted updater, and the release
 * notes against a scripted update site. The update tests script what the check, the download and
 * the install answer, run the whole command, then look at the returned text, the events and the
 * recorded installs. The notes tests script the feed's HTTP reply instead.
 */
#include "updates/direct.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "updates/testing/scripted_test.hpp"

namespace hl::updates {
namespace {
using testing::offered;
using testing::Script;

TEST(DownloadPercentage, IsTruncatedAndClamped) {
  struct Case {
    std::uint64_t downloaded, total;
    std::uint32_t percent;
  };
  // 999 of 1000 is 99.9 and must not round up to 100; 5000 of 1000 shows that more bytes than
  // announced go past 100; the last case reaches the 32-bit clamp.
  const Case cases[] = {
      {0, 0, 0},       {500, 0, 0},     {0, 1000, 0},  {1, 1000, 0},    {999, 1000, 99},
      {1000, 1000, 100}, {1, 3, 33},    {2, 3, 66},    {5000, 1000, 500},
      {std::numeric_limits<std::uint64_t>::max(), 1, std::numeric_limits<std::uint32_t>::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(download_percentage(c.downloaded, c.total), c.percent) << c.downloaded << "/" << c.total;
}

class OneStepUpdate : public testing::ScriptedUpdates {};

TEST_F(OneStepUpdate, ReportsEveryPieceAndInstalls) {
  edit([](Script& s) {
    s.check = std::optional<platform::Update>(offered("1.0.2"));
    // The pieces add up to the announced 1000, so the running sums 250, 500 and 1000 give 25, 50
    // and 100 percent.
    s.pieces = {250, 250, 500};
    s.total = 1000;
    s.installer = "the installer";
  });
  ::testing::internal::CaptureStdout();
  auto r = download_and_install_update(updates());
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, R"({"message":"Update installed, restarting...","success":true})");
  const auto e = events("update-progress");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0], nlohmann::json::parse(R"({"downloaded":250,"percentage":25,"total":1000})"));
  EXPECT_EQ(e[1], nlohmann::json::parse(R"({"downloaded":500,"percentage":50,"total":1000})"));
  EXPECT_EQ(e[2], nlohmann::json::parse(R"({"downloaded":1000,"percentage":100,"total":1000})"));
  // The event goes out under its bare name, with no "hl:" form beside it.
  EXPECT_TRUE(events("hl:update-progress").empty());
  // Searching for the three lines as one string checks their order, and that nothing is printed
  // between them.
  EXPECT_NE(out.find("📥 Downloading update v1.0.2...\n✅ Update downloaded, preparing to install...\n✅ Update installed - app will restart\n"),
            std::string::npos)
      << out;
  const auto installs = recorded().installs;
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].second, "the installer");
  // The direct path neither fills the slot nor leaves a marker.
  EXPECT_FALSE(updates().DOWNLOADED_UPDATE_SLOT.get().has_value());
}

TEST_F(OneStepUpdate, WithoutAnAnnouncedLengthPercentageStaysZero) {
  edit([](Script& s) {
    s.check = std::optional<platform::Update>(offered("1.0.2"));
    s.pieces = {10, 20};
    // No announced length: the bytes still add up, 10 + 20 = 30, but total and percentage stay 0.
    s.total.reset();
  });
  ASSERT_TRUE(download_and_install_update(updates()).has_value());
  const auto e = events("update-progress");
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1], nlohmann::json::parse(R"({"downloaded":30,"percentage":0,"total":0})"));
}

TEST_F(OneStepUpdate, SaysWhyItDidNotInstall) {
  struct Case {
    const char* name;
    std::expected<std::optional<platform::Update>, std::string> check;
    std::optional<std::string> download_error;
    std::optional<std::string> install_error;
    std::string error;
  };
  // One case for each stage that can stop the update, in the order the command reaches them.
  // Download and install failures share a prefix, so only the reason after it tells them apart.
  const Case cases[] = {
      {"current", std::optional<platform::Update>(), {}, {}, "No update available"},
      {"check", std::unexpected(std::string("The feed is down.")), {}, {}, "Update check failed: The feed is down."},
      {"download", std::optional<platform::Update>(offered("1.0.2")), "The download answered with status 404.", {},
       "Download/install failed: The download answered with status 404."},
      {"install", std::optional<platform::Update>(offered("1.0.2")), {}, "The installer could not be saved: full",
       "Download/install failed: The installer could not be saved: full"},
  };
  for (const Case& c : cases) {
    // The script lasts through the loop, so all three results are set each time; otherwise an
    // earlier case's error would carry over into the next.
    edit([&](Script& s) {
      s.check = c.check;
      s.download_error = c.download_error;
      s.install_error = c.install_error;
    });
    auto r = download_and_install_update(updates());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST_F(OneStepUpdate, EarlyAccessDownloadsFromTheBetaFeedButNotesComeFromTheStableOne) {
  EARLY_ACCESS.store(true);
  (void)download_and_install_update(updates());
  // The last list recorded is the one the call above built its updater with; the call's own result
  // does not matter here.
  EXPECT_EQ(recorded().endpoints.back(), std::vector<std::string>{early_access_feed_url()});

  auto& site = testing::update_site_peer();
  // The two feeds carry different versions and notes, so reading the wrong one would show. The
  // notes are an object here and must come back as an object, not as text.
  site.script("/releases/latest.json", {.body = R"({"version":"1.0.1","notes":{"en":"Stable notes."}})"});
  site.script("/releases/beta.json", {.body = R"({"version":"1.1.0-beta.1","notes":"Beta notes."})"});
  auto notes = release_notes();
  ASSERT_TRUE(notes.has_value()) << notes.error();
  EXPECT_EQ(*notes, R"({"notes":{"en":"Stable notes."},"version":"1.0.1"})");
}

// Needs no scripted updater, as release_notes sends its own HTTP request.
TEST(ReleaseNotes, ReadsTheFeedWhateverItsStatus) {
  auto& site = testing::update_site_peer();
  struct Case {
    test_support::PeerReply reply;
    std::optional<std::string> answer;
    std::optional<std::string> error;
  };
  // A missing key becomes null; a 404 with a JSON body still counts as an answer, with both values
  // null; the 502 fails because its body is HTML, not because of its status.
  const Case cases[] = {
      {{.body = R"({"version":"1.0.1"})"}, R"({"notes":null,"version":"1.0.1"})", {}},
      {{.status = 404, .body = R"({"message":"not here"})"}, R"({"notes":null,"version":null})", {}},
      {{.status = 502, .body = "<html>Bad gateway</html>"}, {},
       "The release feed at " + site.url("/releases/latest.json") + " did not answer with JSON."},
  };
  for (const Case& c : cases) {
    site.script("/releases/latest.json", c.reply);
    auto r = release_notes();
    if (c.answer) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, *c.answer);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    }
  }
}

}  // namespace
}  // namespace hl::updates
