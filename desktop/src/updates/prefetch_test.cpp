/*
 * Tests the prefetch, the marker file and the installs with two kinds of updater. The Prefetch
 * tests use a scripted one: edit() sets what it offers, its pieces, pauses and errors, and
 * recorded() gives back the calls it received. The RealUpdater tests keep the default updater and
 * publish a feed and an installer on a loopback site. Both groups read the progress events and
 * look into DOWNLOADED_UPDATE_SLOT directly, and both remove the marker before each test because
 * it lies on disk and outlives the fixture.
 */
#include "updates/prefetch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/power.hpp"
#include "testing/files.hpp"
#include "updates/testing/scripted_test.hpp"

namespace hl::updates {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::offered;
using testing::Script;

// Registered while statics are initialized, so it is in place before the tests run. GoogleTest
// owns the environment and deletes it; the variable exists only to make the call happen.
[[maybe_unused]] const auto* const kSite = ::testing::AddGlobalTestEnvironment(new testing::UpdateSiteEnvironment);

class Prefetch : public testing::ScriptedUpdates {
 protected:
  // The marker is a file, not part of UpdatesFeature, so one written by an earlier test would
  // still be there.
  void SetUp() override {
    ScriptedUpdates::SetUp();
    fs::remove(pending_update_marker());
  }
  void offer(platform::Update update) {
    // The check result has two levels, failure outside and "no update" inside. Naming the optional
    // makes this a successful check that found something.
    edit([&](Script& s) { s.check = std::optional<platform::Update>(std::move(update)); });
  }
  std::string marker() { return test_support::read_text_file(pending_update_marker()); }
};

TEST(PendingMarker, LivesInTheLocalDataFolder) {
  EXPECT_EQ(pending_update_marker(), fs::path(std::getenv("XDG_DATA_HOME")) / "Harborlume" / "pending-update.txt");
}

// Each case sets TMPDIR to a shared folder, and no expected path may lie in it. Changes the
// environment of the whole process, so the old values are put back at the end.
TEST(PendingMarker, WithoutALocalDataFolderItStaysInAFolderOfTheUsersOwn) {
  const char* const kVars[] = {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "TMPDIR"};
  std::map<std::string, std::string> saved;
  // Only variables that are set get saved, so the ones that were unset stay unset after the
  // restore.
  for (const char* name : kVars)
    if (const char* v = std::getenv(name)) saved[name] = v;
  struct Case {
    std::map<std::string, std::string> env;
    fs::path marker;
  };
  const Case cases[] = {
      {{{"XDG_CACHE_HOME", "/u/cache"}, {"TMPDIR", "/shared"}}, "/u/cache/Harborlume/pending-update.txt"},
      {{{"XDG_CONFIG_HOME", "/u/config"}, {"TMPDIR", "/shared"}}, "/u/config/Harborlume/pending-update.txt"},
      {{{"HOME", "/u"}, {"TMPDIR", "/shared"}}, "/u/.local/share/Harborlume/pending-update.txt"},
  };
  for (const auto& c : cases) {
    // Clears all five first, so that a case sees its own variables and nothing left by the case
    // before or by the machine.
    for (const char* name : kVars) ::unsetenv(name);
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    EXPECT_EQ(pending_update_marker(), c.marker);
  }
  // The last case leaves HOME at /u and TMPDIR at /shared; clearing first removes them even where
  // there is no saved value to write over them.
  for (const char* name : kVars) ::unsetenv(name);
  for (const auto& [k, v] : saved) ::setenv(k.c_str(), v.c_str(), 1);
}

TEST_F(Prefetch, AShortDownloadSendsTheFirstEventThenInstalling) {
  offer(offered("1.0.2"));
  // Both pieces come without a pause, well inside the 120 ms interval, so neither is reported
  // although the total is known.
  edit([](Script& s) { s.pieces = {400, 600}; s.total = 1000; });
  auto r = fetch_update_with_progress(updates());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->ready);
  EXPECT_EQ(r->json, update_info_json(offered("1.0.2")));
  const auto e = events();
  // The opening event and "installing", with no progress event between them.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0], nlohmann::json::parse(R"({"phase":"downloading","downloaded":0,"total":0,"version":"1.0.2","body":"Notes."})"));
  EXPECT_EQ(e[1], nlohmann::json::parse(R"({"phase":"installing","version":"1.0.2","body":"Notes."})"));
  EXPECT_EQ(marker(), "1.0.2");  // no line end
  auto held = updates().DOWNLOADED_UPDATE_SLOT.get();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->update.version, "1.0.2");
  // The scripted updater returns these bytes as the installer; the piece sizes only drive the
  // progress callback.
  EXPECT_EQ(held->installer, "installer bytes");
}

// Offers an update without notes as well, to show that the events then carry an empty body rather
// than none.
TEST_F(Prefetch, ProgressIsSentAtMostEvery120ms) {
  offer(offered("1.0.2", std::nullopt));
  edit([](Script& s) {
    s.pieces = {100, 100, 100, 100, 100};
    // The first piece comes at once, the others near 70, 140, 210 and 280 ms. The one at 140 is
    // the first past 120 ms and reports 300 bytes; the next to qualify is at 280, with 500.
    s.pause = 70ms;
    s.total = 1000;
  });
  ASSERT_TRUE(fetch_update_with_progress(updates()).has_value());
  const auto e = events();
  // The opening event, at least one progress event and "installing".
  ASSERT_GE(e.size(), 3u);
  EXPECT_EQ(e.front()["downloaded"], 0);
  EXPECT_EQ(e.back()["phase"], "installing");
  EXPECT_EQ(e.back()["body"], "");
  // Pieces 70 ms apart: at most every second one is reported, and the last
  // report can be short of the total; no closing progress event.
  const std::size_t progress = e.size() - 2;
  EXPECT_GE(progress, 1u);
  EXPECT_LE(progress, 2u);
  std::uint64_t previous = 0;
  // Leaves out the first event, whose total is 0, and the last, which has no byte counts.
  for (std::size_t i = 1; i + 1 < e.size(); ++i) {
    EXPECT_EQ(e[i]["phase"], "downloading");
    EXPECT_EQ(e[i]["total"], 1000);
    // Strictly greater: each report must include at least one new piece, and 500 is the sum of all
    // five.
    EXPECT_GT(e[i]["downloaded"].get<std::uint64_t>(), previous);
    EXPECT_LE(e[i]["downloaded"].get<std::uint64_t>(), 500u);
    previous = e[i]["downloaded"].get<std::uint64_t>();
  }
}

TEST_F(Prefetch, WithoutAnAnnouncedLengthTheTotalStaysZero) {
  offer(offered("1.0.2"));
  edit([](Script& s) {
    s.pieces = {10, 10, 10};
    // Longer than the 120 ms interval, so each piece after the first is reported. The first
    // arrives right after the opening event and is only added to the count, which is why the first
    // report says 20.
    s.pause = 130ms;
    // Without a length the callback gets an empty total, which the event shows as 0.
    s.total.reset();
  });
  ASSERT_TRUE(fetch_update_with_progress(updates()).has_value());
  const auto e = events();
  ASSERT_EQ(e.size(), 4u);  // first, two progress events (pieces 2 and 3), installing
  EXPECT_EQ(e[1]["downloaded"], 20);
  EXPECT_EQ(e[2]["downloaded"], 30);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(e[i]["total"], 0);
}

TEST_F(Prefetch, AFailedDownloadKeepsWhatWasThereAndSaysWhy) {
  // Slot and marker are set up as an earlier, successful prefetch of 1.0.2 would leave them.
  updates().DOWNLOADED_UPDATE_SLOT.set(DownloadedUpdate{offered("1.0.2"), "older installer"});
  {
    std::ofstream(pending_update_marker()) << "1.0.2";
  }
  offer(offered("1.0.3"));
  edit([](Script& s) {
    // One piece right after the opening event is too early to be reported, so the only events are
    // the opening one and the error.
    s.pieces = {50};
    s.download_error = "The installer's signature does not verify with this build's update key.";
  });
  auto r = fetch_update_with_progress(updates());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Download failed: The installer's signature does not verify with this build's update key.");
  const auto e = events();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1], nlohmann::json::parse(
                      R"({"phase":"error","message":"Download failed: The installer's signature does not verify with this build's update key."})"));
  // The slot and the marker are written only after a successful download, so 1.0.3 has replaced
  // neither.
  EXPECT_EQ(updates().DOWNLOADED_UPDATE_SLOT.get()->update.version, "1.0.2");
  EXPECT_EQ(marker(), "1.0.2");

  // Quitting then installs the update that was kept, without relaunch.
  install_downloaded_update(updates());
  const auto installs = recorded().installs;
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].first.version, "1.0.2");
  EXPECT_EQ(installs[0].second, "older installer");
  // install_downloaded_update turns relaunch off on the update it took, since the program is
  // quitting.
  EXPECT_FALSE(installs[0].first.relaunch);
  EXPECT_FALSE(updates().DOWNLOADED_UPDATE_SLOT.get().has_value());
}

TEST_F(Prefetch, AFeedOfferingNothingDropsTheHeldUpdate) {
  updates().DOWNLOADED_UPDATE_SLOT.set(DownloadedUpdate{offered("1.0.2"), "x"});
  // No offer() was made, so the scripted check finds nothing.
  auto r = fetch_update_with_progress(updates());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->ready);
  EXPECT_EQ(r->json, R"({"available":false})");
  EXPECT_FALSE(updates().DOWNLOADED_UPDATE_SLOT.get().has_value());
  // The prefetch returns before its opening event, so the page sees no download begin.
  EXPECT_TRUE(events().empty());
}

TEST_F(Prefetch, FailuresBeforeTheDownloadSendNothing) {
  // A failed check, as opposed to one that finds nothing: the prefetch returns an error and does
  // not touch the slot.
  edit([](Script& s) { s.check = std::unexpected(std::string("The feed is down.")); });
  auto r = fetch_update_with_progress(updates());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Update check failed: The feed is down.");
  // The "error" phase belongs to failed downloads; a failed check reaches the page only as the
  // returned error.
  EXPECT_TRUE(events().empty());
}

TEST_F(Prefetch, TheHeldVersionIsNotFetchedAgain) {
  // The held notes differ from the offered ones, so the body in the answer shows which of the two
  // updates was described.
  updates().DOWNLOADED_UPDATE_SLOT.set(DownloadedUpdate{offered("1.0.2", "Held notes."), "x"});
  offer(offered("1.0.2"));
  auto r = fetch_update_with_progress(updates());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(nlohmann::json::parse(r->json)["body"], "Held notes.");
  EXPECT_EQ(recorded().downloads, 0);
  EXPECT_TRUE(events().empty());
  // The marker is written only after a download, and the slot was filled by hand here, so there is
  // none.
  EXPECT_FALSE(fs::exists(pending_update_marker()));
}

TEST_F(Prefetch, ASecondPrefetchWaitsAndUsesTheFirstOnesDownload) {
  offer(offered("1.0.2"));
  // Long enough for the second prefetch, started 50 ms later, to arrive while the first still
  // holds UPDATE_RUN_LOCK.
  edit([](Script& s) { s.download_time = 200ms; });
  auto first = std::async(std::launch::async, [this] { return fetch_update_with_progress(updates()); });
  std::this_thread::sleep_for(50ms);
  auto second = std::async(std::launch::async, [this] { return fetch_update_with_progress(updates()); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->json, b->json);
  EXPECT_EQ(recorded().downloads, 1);
  // The second prefetch makes its own check once it has the lock, then finds 1.0.2 in the slot.
  // That gives two checks but one download.
  EXPECT_EQ(recorded().checks, 2);
}

// Goes through an empty slot, an install that fails and one that starts. In the last two the slot
// is emptied before the installer is tried.
TEST_F(Prefetch, InstallNowTakesTheUpdateWhateverHappens) {
  auto none = update_install_now(updates());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "The update isn't downloaded yet. Check for updates again.");

  updates().DOWNLOADED_UPDATE_SLOT.set(DownloadedUpdate{offered("1.0.2"), "bytes"});
  edit([](Script& s) { s.install_error = "The installer could not be saved: disk full"; });
  auto failed = update_install_now(updates());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Couldn't start the installer: The installer could not be saved: disk full");
  // The failed attempt used up the download, so the same call now reports that nothing is there.
  EXPECT_EQ(update_install_now(updates()).error(), "The update isn't downloaded yet. Check for updates again.");

  edit([](Script& s) { s.install_error.reset(); });
  updates().DOWNLOADED_UPDATE_SLOT.set(DownloadedUpdate{offered("1.0.2"), "bytes"});
  auto started = update_install_now(updates());
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(*started, "null");  // the install returned: the host did not end the process
  const auto installs = recorded().installs;
  // The script records the failed attempt too, so index 1 is the install that worked.
  ASSERT_EQ(installs.size(), 2u);
  EXPECT_TRUE(installs[1].first.relaunch);  // left as the updater set it
}

TEST_F(Prefetch, QuittingWithNothingFetchedInstallsNothing) {
  // The slot starts out empty, so the call returns before it asks for an updater.
  install_downloaded_update(updates());
  EXPECT_TRUE(recorded().installs.empty());
}

TEST_F(Prefetch, TheStartUpTaskFinishesOnlyANewerFetchedVersion) {
  struct Case {
    const char* name;
    std::string marker;
    // Whether the marker survives a run that installs nothing. After an install it survives as
    // well, which the check at the end of the loop adds.
    bool kept;
    bool installed;
  };
  // The running version is 1.0.1. A pre-release sorts before its release, so 1.0.1-beta.3 counts
  // as reached and its marker is deleted, while 1.1.0-beta.1 is newer and gets installed. The byte
  // 0xff can't occur in UTF-8, so that marker is left alone.
  const Case cases[] = {
      {"running version", "1.0.1", false, false},
      {"older", "1.0.0", false, false},
      {"pre-release of the running version", "1.0.1-beta.3", false, false},
      {"newer", "1.0.2", false, true},
      {"newer pre-release", "1.1.0-beta.1", false, true},
      {"not UTF-8", std::string("1.0.2\xff"), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one script, so the records of the previous case are cleared. The offer
    // matches the marker for the two newer versions.
    edit([&](Script& s) {
      s.installs.clear();
      s.checks = 0;
      s.check = std::optional<platform::Update>(offered(c.marker == "1.1.0-beta.1" ? "1.1.0-beta.1" : "1.0.2"));
    });
    {
      std::ofstream(pending_update_marker(), std::ios::binary) << c.marker;
    }
    // No delay, so the test doesn't wait the default three seconds; the task runs on this thread
    // and is done when it returns.
    background_update_task(updates(), 0ms);
    const Script s = recorded();
    EXPECT_EQ(s.installs.size(), c.installed ? 1u : 0u);
    if (c.installed) {
      // Unlike the install on quit, the start-up install leaves relaunch on.
      EXPECT_TRUE(s.installs[0].first.relaunch);
    } else {
      // The task decides from the marker alone and returns before it contacts the feed.
      EXPECT_EQ(s.checks, 0);
    }
    // A fetched and installed version stays marked until the program runs it.
    EXPECT_EQ(fs::exists(pending_update_marker()), c.kept || c.installed);
    // Markers that were kept or installed are still on disk and would otherwise reach the check
    // after the loop.
    fs::remove(pending_update_marker());
  }
  background_update_task(updates(), 0ms);  // no marker at all
  EXPECT_EQ(recorded().checks, 0);
}

TEST_F(Prefetch, TheStartUpTaskKeepsTheMarkerWhenTheFeedOffersNothing) {
  {
    std::ofstream(pending_update_marker()) << "1.0.2";
  }
  background_update_task(updates(), 0ms);
  // The marker is newer than 1.0.1, so the feed is asked once. With nothing offered no install
  // follows, and the marker stays so that the next start tries again.
  EXPECT_EQ(recorded().checks, 1);
  EXPECT_EQ(marker(), "1.0.2");
  EXPECT_TRUE(recorded().installs.empty());
}

// The shell's own updater against the loopback update site: the feed, the
// installer in pieces, its announced length, and the signature check.
class RealUpdater : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stands in for the window and records the events sent to it, which the tests read back
    // through payloads().
    handle_ = std::make_shared<testing::RecordingHandle>();
    APP_HANDLE.set(handle_);
    // A process-wide setting, so it is reset in case another test left early access on.
    EARLY_ACCESS.store(false);
    fs::remove(pending_update_marker());
  }
  void TearDown() override {
    // The handle is global as well; clearing it keeps later tests from sending events to this
    // fixture's recorder.
    APP_HANDLE.set(nullptr);
  }
  // Writes only the feed; the installer at the given path is scripted separately. Version and
  // signature are separate arguments so that a test can make them disagree. The entry is keyed by
  // update_target(), so the feed fits the platform the test runs on.
  void publish(const std::string& version, const std::string& signature_file, const std::string& file = "/files/setup.bin") {
    nlohmann::json feed = {{"version", version},
                           {"notes", "Loopback notes."},
                           {"pub_date", "2025-03-04T05:06:07Z"},
                           {"platforms",
                            {{std::string(platform::update_target()),
                              {{"url", site().url(file)}, {"signature", testing::b64(signature_file)}}}}}};
    site().script("/releases/latest.json", {.body = feed.dump()});
  }
  test_support::HttpPeer& site() { return testing::update_site_peer(); }
  UpdatesFeature& updates() { return updates_; }
  std::shared_ptr<testing::RecordingHandle> handle_;
  // The real updater.
  UpdatesFeature updates_;
};

TEST_F(RealUpdater, FetchesInPiecesAndChecksTheSignature) {
  publish("1.0.2", std::string(testing::kSignatureFile));
  // Pieces of 11 bytes with 130 ms between them, longer than the progress interval, so that there
  // are progress events to look at.
  site().script("/files/setup.bin", {.body = std::string(testing::kInstaller), .piece = 11, .pause = 130ms});
  auto r = fetch_update_with_progress(updates());
  ASSERT_TRUE(r.has_value()) << r.error();
  // The feed's 2025-03-04T05:06:07Z comes back in another form: the hour has no leading zero and
  // the offset is written out.
  EXPECT_EQ(nlohmann::json::parse(r->json)["date"], "2025-03-04 5:06:07.0 +00:00:00");
  EXPECT_EQ(updates().DOWNLOADED_UPDATE_SLOT.get()->installer, testing::kInstaller);
  const auto e = handle_->payloads("hl:update-progress");
  ASSERT_GE(e.size(), 4u);
  // Starts at 1 because the opening event is sent before the length is known and has total 0.
  for (std::size_t i = 1; i + 1 < e.size(); ++i) EXPECT_EQ(e[i]["total"], testing::kInstaller.size());
  EXPECT_EQ(e.back()["phase"], "installing");
}

TEST_F(RealUpdater, ReportsTotalZeroWithoutContentLength) {
  publish("1.0.2", std::string(testing::kSignatureFile), "/files/nolength.bin");
  // Served without an announced length, so the loop below can start at 0: the opening event and
  // each progress event have total 0.
  site().script("/files/nolength.bin",
                {.body = std::string(testing::kInstaller), .with_length = false, .piece = 17, .pause = 130ms});
  ASSERT_TRUE(fetch_update_with_progress(updates()).has_value());
  const auto e = handle_->payloads("hl:update-progress");
  ASSERT_GE(e.size(), 3u);
  for (std::size_t i = 0; i + 1 < e.size(); ++i) EXPECT_EQ(e[i]["total"], 0);
}

TEST_F(RealUpdater, RefusesABadSignatureAndAnErrorStatus) {
  std::string wrong(testing::kSignatureFile);
  // Both names are 16 characters long, so only the signed comment changes and the layout of the
  // signature file stays the same.
  wrong.replace(wrong.find("Harborlume 1.0.2"), 16, "Harborlume 1.0.3");
  publish("1.0.2", wrong);
  site().script("/files/setup.bin", {.body = std::string(testing::kInstaller)});
  auto bad = fetch_update_with_progress(updates());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            "Download failed: The installer's signature comment does not verify with this build's update key.");
  EXPECT_FALSE(updates().DOWNLOADED_UPDATE_SLOT.get().has_value());
  EXPECT_FALSE(fs::exists(pending_update_marker()));
  EXPECT_EQ(handle_->payloads("hl:update-progress").back()["phase"], "error");

  // An installer signed for 1.0.2, offered as 1.0.3: fetched, then refused.
  publish("1.0.3", std::string(testing::kSignatureFile));
  // The installer and its signature belong together this time, so the refusal comes from comparing
  // the signed name with the version offered.
  auto replayed = fetch_update_with_progress(updates());
  ASSERT_FALSE(replayed.has_value());
  EXPECT_EQ(replayed.error(), "Download failed: The installer is signed as \"Harborlume 1.0.2\", not as \"Harborlume "
                              "1.0.3\" that the release feed offers.");
  EXPECT_FALSE(updates().DOWNLOADED_UPDATE_SLOT.get().has_value());
  EXPECT_FALSE(fs::exists(pending_update_marker()));

  // Nothing is scripted at this path, so the site answers 404 and the download fails although the
  // feed itself is fine.
  publish("1.0.2", std::string(testing::kSignatureFile), "/files/missing.bin");
  auto missing = fetch_update_with_progress(updates());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Download failed: The download from " + site().url("/files/missing.bin") +
                                 " answered with status 404.");
}

TEST_F(RealUpdater, AFeedOfTheRunningVersionOrNoContentOffersNothing) {
  // The same version as the running one, so the check succeeds and finds nothing newer.
  publish("1.0.1", std::string(testing::kSignatureFile));
  auto same = fetch_update_with_progress(updates());
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->ready);
  // No content also means no update; the error status further down is what makes the check itself
  // fail.
  site().script("/releases/latest.json", {.status = 204});
  auto none = fetch_update_with_progress(updates());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->ready);
  site().script("/releases/latest.json", {.status = 500, .body = "down"});
  auto down = fetch_update_with_progress(updates());
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error(), "Update check failed: The release feed at " + site().url("/releases/latest.json") +
                              " answered with status 500.");
}

TEST_F(RealUpdater, InstallsOnQuitThroughTheStandInInstaller) {
  publish("1.0.2", std::string(testing::kSignatureFile));
  site().script("/files/setup.bin", {.body = std::string(testing::kInstaller)});
  ASSERT_TRUE(fetch_update_with_progress(updates()).has_value());
  int exits = 0;
  // Only counts, so the test process goes on after the installer was started. The hook refers to a
  // local variable and is therefore removed again below, before that variable ends.
  updates().INSTALLER_STARTED_EXIT.set([&] { ++exits; });
  // Removes the journal of earlier runs, so that the line found below can only come from this
  // install.
  fs::remove(platform::host_actions_log_path());
  install_downloaded_update(updates());
  updates().INSTALLER_STARTED_EXIT.set({});
  EXPECT_EQ(exits, 1);
  const std::string journal = test_support::read_text_file(platform::host_actions_log_path());
  // "relaunch off" shows that the flag cleared by install_downloaded_update reached the installer.
  EXPECT_NE(journal.find("setup.bin (mode quiet, version 1.0.2, relaunch off)\n"), std::string::npos) << journal;
}

}  // namespace
}  // namespace hl::updates
