/*
 * Tests the updater from the feed text to the started installer, without using the network. The
 * first group reads feeds, addresses and file names through free functions and tables of cases.
 * The Install group runs install on the signed installer from the testing release header and looks
 * at the saved file, the journal of host actions and a count of process ends. The refusal tests
 * check the exact error sentence, and several also check that nothing was started.
 */
#include "platform/updater.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/bytes.hpp"
#include "core/encoding.hpp"
#include "platform/folders.hpp"
#include "platform/power.hpp"
#include "platform/testing/release.hpp"

namespace hl::platform {
namespace {
namespace fs = std::filesystem;

using testing::kInstaller;
using testing::kInstallerSignature;
using testing::kOldInstallerSignature;
using testing::kReleaseKeyFile;

// The key file and the signatures go into the settings and the Update as base64 of their whole
// text.
std::string b64(std::string_view text) { return base64_encode(as_bytes(text)); }

// Names this build's own target, so the tests hold on each architecture. extra is inserted as it
// stands after the version, so it must be empty or begin with a comma. Reading a feed does not
// verify the signature, so a short string will do for it.
std::string feed(std::string_view version, std::string_view extra = "") {
  return std::string(R"({"version":")") + std::string(version) + "\"" + std::string(extra) +
         R"(,"platforms":{")" + std::string(update_target()) +
         R"(":{"url":"https://updates.example/Harborlume-1.0.2-setup.bin","signature":"c2ln"}}})";
}

TEST(ReleaseFeed, OffersOnlyANewerVersion) {
  struct Case {
    std::string text;
    const char* current;
    bool offered;
  };
  // A pre-release is offered over an older release but not over its own release, while the release
  // is offered over its pre-release.
  const Case cases[] = {
      {feed("1.0.2"), "1.0.1", true},
      {feed("1.0.1"), "1.0.1", false},
      {feed("1.0.0"), "1.0.1", false},
      {feed("v1.0.2"), "1.0.1", true},
      {feed("1.0.2-beta.1"), "1.0.1", true},
      {feed("1.0.2-beta.1"), "1.0.2", false},
      {feed("1.0.2"), "1.0.2-beta.1", true},
  };
  for (const Case& c : cases) {
    auto r = read_release_feed(c.text, "https://u/releases/latest.json", c.current);
    // The outer result says whether the feed was readable, the inner one whether it offers
    // something. A feed with an old version must still read without an error.
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->has_value(), c.offered) << c.text << " over " << c.current;
  }
}

TEST(ReleaseFeed, ReadsNotesDateAndThisHostsInstaller) {
  auto r = read_release_feed(feed("1.0.2", R"(,"notes":"Faster.","pub_date":"2025-03-04T05:06:07Z")"), "u", "1.0.1");
  ASSERT_TRUE(r.has_value() && r->has_value());
  // The first dereference takes the value out of the expected, the second out of the optional; the
  // assertion above covers both.
  const Update& u = **r;
  EXPECT_EQ(u.version, "1.0.2");
  EXPECT_EQ(u.body, "Faster.");
  ASSERT_TRUE(u.date.has_value());
  EXPECT_EQ(u.date->hour, 5u);
  EXPECT_EQ(u.download_url, "https://updates.example/Harborlume-1.0.2-setup.bin");
  EXPECT_EQ(u.signature, "c2ln");
  // The feed has no field for this: relaunching is the default of a new Update.
  EXPECT_TRUE(u.relaunch);

  // null counts as absent for both fields, so the update is still offered, just without notes and
  // date.
  auto bare = read_release_feed(feed("1.0.2", R"(,"notes":null,"pub_date":null)"), "u", "1.0.1");
  ASSERT_TRUE(bare.has_value() && bare->has_value());
  EXPECT_FALSE((*bare)->body.has_value());
  EXPECT_FALSE((*bare)->date.has_value());
}

TEST(ReleaseFeed, NamesWhatIsWrong) {
  const std::string target(update_target());
  struct Case {
    std::string text;
    std::string error;
  };
  // The cases follow the order of the reader's own checks, each getting past the earlier ones. The
  // versions given as text are above the current 1.0.1, or the reader would report nothing newer
  // before it came to the faulty field.
  const Case cases[] = {
      {"{", "The release feed at F is not valid JSON."},
      {"[1]", "The release feed at F is not a JSON object."},
      {R"({"notes":"x"})", "The release feed at F names no version."},
      {R"({"version":2})", "The release feed at F names no version."},
      {feed("1.0.2", R"(,"pub_date":"yesterday")"), "The release feed at F has a pub_date that is not an RFC 3339 date-time."},
      {R"({"version":"1.0.2","platforms":{"windows-x86_64":{"url":"https://x","signature":"s"}}})",
       "The release feed at F has no installer for " + target + "."},
      {R"({"version":"1.0.2","platforms":{")" + target + R"(":{"url":"https://x"}}})",
       "The release feed at F names no installer address and signature for " + target + "."},
  };
  for (const Case& c : cases) {
    auto r = read_release_feed(c.text, "F", "1.0.1");
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Updater, AcceptsOnlySecuredAddresses) {
  struct Case {
    const char* url;
    bool secured;
  };
  // The refused http cases each resemble a loopback address in one way: a name that begins like
  // one, a user name in front of one, another numeric address, and the right host with the wrong
  // scheme.
  const Case cases[] = {
      {"https://updates.example/releases/latest.json", true},
      {"HTTPS://updates.example/x", true},
      {"http://127.0.0.1:54322/releases/latest.json", true},
      {"http://127.4.5.6/x", true},
      {"http://[::1]:8080/x", true},
      {"http://updates.example/releases/latest.json", false},
      {"http://127.0.0.1.example/x", false},
      {"http://user@127.0.0.1/x", false},
      {"http://10.0.0.1/x", false},
      {"ftp://127.0.0.1/x", false},
      {"https://", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_secured_address(c.url), c.secured) << c.url;
}

TEST(Updater, BuildsOnlyWithSecuredFeedsAndAKey) {
  UpdaterSettings settings;
  settings.endpoints = {"https://u.example/releases/latest.json"};
  settings.public_key = b64(kReleaseKeyFile);
  settings.current_version = "1.0.1";
  EXPECT_TRUE(UpdaterBuilder(settings).build().has_value());

  UpdaterBuilder builder(settings);
  auto refused = builder.endpoints({"http://u.example/releases/beta.json"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "The address http://u.example/releases/beta.json is not a TLS-secured web address.");
  EXPECT_EQ(builder.settings().endpoints, settings.endpoints);  // left as it was
  // An empty list is refused too, as an updater without feeds could check nothing.
  EXPECT_FALSE(builder.endpoints({}).has_value());
  EXPECT_TRUE(builder.endpoints({"https://u.example/releases/beta.json"}).has_value());
  EXPECT_EQ(builder.settings().endpoints.front(), "https://u.example/releases/beta.json");

  // Without a key: feeds are read, no installer is ever taken.
  UpdaterSettings keyless = settings;
  keyless.public_key.clear();
  auto no_key = UpdaterBuilder(keyless).build();
  ASSERT_TRUE(no_key.has_value());
  Update u;
  u.version = "1.0.2";
  u.download_url = "https://u.example/files/setup.bin";
  // The missing key is tested before the address and the request, so this needs no network.
  auto refused_download = (*no_key)->download(u, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  ASSERT_FALSE(refused_download.has_value());
  EXPECT_EQ(refused_download.error(), "This build has no update key, so no installer can be checked.");
  // Neither the Update nor the settings hold a key here, so install refuses before it writes a
  // file.
  auto refused_install = (*no_key)->install(u, "bytes");
  ASSERT_FALSE(refused_install.has_value());
  EXPECT_EQ(refused_install.error(), "This build has no update key, so no installer can be checked.");
  UpdaterSettings bad_key = settings;
  // Unreadable key text fails the build, unlike the empty key above.
  bad_key.public_key = "AAAA";
  EXPECT_FALSE(UpdaterBuilder(bad_key).build().has_value());
  UpdaterSettings plain = settings;
  // Set through the constructor, this address has not passed endpoints(), so build() itself has to
  // refuse it.
  plain.endpoints = {"http://u.example/releases/latest.json"};
  EXPECT_FALSE(UpdaterBuilder(plain).build().has_value());
}

TEST(Updater, NamesTheInstallerFileSafely) {
  Update u;
  u.version = "1.0.2";
  struct Case {
    const char* url;
    const char* name;
  };
  // Only the last path segment counts, without its query. A segment that is empty, is "..", or
  // holds a character such as "%" or a space gives way to a name made from the version.
  const Case cases[] = {
      {"https://u/files/Harborlume-1.0.2-setup.exe", "Harborlume-1.0.2-setup.exe"},
      {"https://u/files/setup.bin?token=1#x", "setup.bin"},
      {"https://u/files/..", "Harborlume-1.0.2-setup"},
      {"https://u/files/", "Harborlume-1.0.2-setup"},
      {"https://u/files/a%2F..%2Fb", "Harborlume-1.0.2-setup"},
      {"https://u/files/we ird", "Harborlume-1.0.2-setup"},
  };
  for (const Case& c : cases) {
    u.download_url = c.url;
    EXPECT_EQ(installer_file_name(u), c.name) << c.url;
  }
  // With no file name in the address the version is used. Its two slashes are dropped, which joins
  // "1.0", ".." and "2".
  u.download_url = "https://u/";
  u.version = "1.0/../2";
  EXPECT_EQ(installer_file_name(u), "Harborlume-1.0..2-setup");
}

// A file that cannot be opened reads as empty text, so a missing file shows up as a failed
// comparison.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test settings with the release key and an Update whose signature fits kInstaller.
// end_process only counts, so install returns instead of ending the test program.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    // The journal outlives a single test. Removing it lets a test take its absence as proof that
    // no installer start was recorded.
    fs::remove(host_actions_log_path());
    settings_.endpoints = {"https://u.example/releases/latest.json"};
    settings_.public_key = b64(kReleaseKeyFile);
    settings_.current_version = "1.0.1";
    settings_.end_process = [this] { ++ended_; };
    update_.version = "1.0.2";
    update_.download_url = "https://u.example/files/Harborlume-1.0.2-setup.bin";
    update_.signature = b64(kInstallerSignature);
  }
  UpdaterSettings settings_;
  Update update_;
  int ended_ = 0;
};

TEST_F(Install, RecordsTheStandInInstallerAndEndsTheProcess) {
  auto updater = UpdaterBuilder(settings_).build();
  ASSERT_TRUE(updater.has_value());
  update_.relaunch = false;
  // The fixture sets no start_installer, so the start is written to the journal instead of running
  // anything.
  ASSERT_TRUE((*updater)->install(update_, kInstaller).has_value());
  EXPECT_EQ(ended_, 1);
  const fs::path file = user_temp_dir().value() / "Harborlume" / "updates" / "Harborlume-1.0.2-setup.bin";
  EXPECT_EQ(read_all(file), kInstaller);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string journal = read_all(host_actions_log_path());
  // The fixture sets no install mode, so "quiet" comes from the defaults. The closing line break
  // makes sure that nothing follows the record.
  EXPECT_NE(journal.find(" run installer " + file.string() + " (mode quiet, version 1.0.2, relaunch off)\n"),
            std::string::npos)
      << journal;

  // The journal still holds the first record, but that one says "relaunch off", so the text
  // searched for can only come from this second call. The arguments are the test program's own, so
  // the match stops at the bracket.
  update_.relaunch = true;
  ASSERT_TRUE((*updater)->install(update_, kInstaller).has_value());
  EXPECT_NE(read_all(host_actions_log_path()).find("(mode quiet, version 1.0.2, relaunch with ["), std::string::npos);
}

TEST_F(Install, KeepsTheInstallerInAPrivateFolderOfTheUsersOwn) {
  // Not the shared temporary folder: another account could read the file
  // there, or make the folder first and swap the file.
  const fs::path dir = user_temp_dir().value() / "Harborlume" / "updates";
  // Removed first, so that install has to create the folder and the permissions below are the ones
  // it gave.
  fs::remove_all(dir);
  auto updater = UpdaterBuilder(settings_).build();
  ASSERT_TRUE(updater.has_value());
  ASSERT_TRUE((*updater)->install(update_, kInstaller).has_value());
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(temp_dir().value() / "Harborlume" / "updates"));
}

TEST_F(Install, RefusesAFolderAnotherAccountMadeFirst) {
  // Only root may give a folder away, so other accounts skip the test rather than fail it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another account";
  const fs::path dir = user_temp_dir().value() / "Harborlume" / "updates";
  fs::remove_all(dir);
  fs::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto updater = UpdaterBuilder(settings_).build();
  ASSERT_TRUE(updater.has_value());
  auto r = (*updater)->install(update_, kInstaller);
  // Cleaned up before the assertions, since a failed ASSERT leaves the test and the later ones
  // would meet a folder of another account.
  fs::remove_all(dir);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "The installer could not be saved: The folder " + dir.string() + " is not private to this user.");
  EXPECT_EQ(ended_, 0);
  EXPECT_FALSE(fs::exists(host_actions_log_path()));
}

TEST_F(Install, StartsTheCheckedFileEvenWhenItsNameIsSwapped) {
  // Between the check and the start another file takes the installer's name;
  // what is started is still the file that was checked.
  std::string started_content, named_content;
  // install calls this after its last check of the file, so the swap falls exactly between check
  // and start.
  settings_.start_installer = [&](const InstallerStart& start) -> std::expected<void, std::string> {
    const fs::path swapped = start.file.parent_path() / "swap";
    // The temporary stream is closed at the end of this statement, so the content is complete
    // before the rename.
    std::ofstream(swapped, std::ios::binary) << "#!/bin/sh\necho not the installer\n";
    // The rename gives the name to the new file, while the descriptor install holds still refers
    // to the old one.
    fs::rename(swapped, start.file);
    named_content = read_all(start.file);
    // Read inside the callback, while install still holds the file open; exec_path need not work
    // after it returns.
    started_content = read_all(start.exec_path);
    EXPECT_EQ(start.install_mode, "quiet");
    EXPECT_EQ(start.version, "1.0.2");
    EXPECT_FALSE(start.relaunch_arguments.has_value());
    return {};
  };
  auto updater = UpdaterBuilder(settings_).build();
  ASSERT_TRUE(updater.has_value());
  update_.relaunch = false;
  ASSERT_TRUE((*updater)->install(update_, kInstaller).has_value());
  EXPECT_EQ(named_content, "#!/bin/sh\necho not the installer\n");
  EXPECT_EQ(started_content, kInstaller);
  EXPECT_EQ(ended_, 1);
}

TEST_F(Install, RefusesAnInstallerThatDoesNotVerify) {
  auto updater = UpdaterBuilder(settings_).build();
  ASSERT_TRUE(updater.has_value());
  // The signature stays the same while the bytes grow, so the first check in install fails, before
  // a file is saved.
  auto r = (*updater)->install(update_, std::string(kInstaller) + "tampered");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "The installer's signature does not verify with this build's update key.");
  EXPECT_EQ(ended_, 0);
  EXPECT_FALSE(fs::exists(host_actions_log_path()));
}

// The signature names the version it was made for: an old signed installer
// offered as a newer version is refused, as is a version written otherwise.
TEST_F(Install, RefusesAnInstallerSignedForAnotherVersion) {
  auto updater = UpdaterBuilder(settings_).build();
  ASSERT_TRUE(updater.has_value());
  // install gets the same bytes in each case and both signatures verify over them, so only the
  // signed version can refuse. "v1.0.2" parses to the same version as "1.0.2" but is still
  // refused, because the texts are compared.
  const struct {
    std::string_view signature;
    const char* version;
    const char* error;
  } cases[] = {
      {kOldInstallerSignature, "9.9.9",
       "The installer is signed as \"Harborlume 0.0.1\", not as \"Harborlume 9.9.9\" that the release feed offers."},
      {kOldInstallerSignature, "1.0.2",
       "The installer is signed as \"Harborlume 0.0.1\", not as \"Harborlume 1.0.2\" that the release feed offers."},
      {kInstallerSignature, "v1.0.2",
       "The installer is signed as \"Harborlume 1.0.2\", not as \"Harborlume v1.0.2\" that the release feed offers."},
      {kInstallerSignature, "1.0.2-beta.1",
       "The installer is signed as \"Harborlume 1.0.2\", not as \"Harborlume 1.0.2-beta.1\" that the release feed offers."},
  };
  for (const auto& c : cases) {
    update_.signature = b64(c.signature);
    update_.version = c.version;
    auto installed = (*updater)->install(update_, kInstaller);
    ASSERT_FALSE(installed.has_value()) << c.version;
    EXPECT_EQ(installed.error(), c.error);
  }
  // Counted over all the cases: not one of them may have ended the process or left a journal.
  EXPECT_EQ(ended_, 0);
  EXPECT_FALSE(fs::exists(host_actions_log_path()));
}

TEST_F(Install, RefusesADownloadFromAPlainAddress) {
  auto updater = UpdaterBuilder(settings_).build();
  ASSERT_TRUE(updater.has_value());
  update_.download_url = "http://u.example/files/setup.bin";
  // Staying at 0 shows that the refusal came before a single piece was received. The key is valid
  // here, so the address alone is the reason.
  int chunks = 0;
  auto r = (*updater)->download(update_, [&](std::size_t, std::optional<std::uint64_t>) { ++chunks; }, [] {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "The address http://u.example/files/setup.bin is not a TLS-secured web address.");
  EXPECT_EQ(chunks, 0);
}

}  // namespace
}  // namespace hl::platform
