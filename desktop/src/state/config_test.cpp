/*
 * Checks config.json and session.json on the real file system: what start-up makes of good,
 * damaged and missing files, what survives failed or racing writes, and which permissions result.
 * Each test begins without a data folder, prepares files where it needs them, calls the
 * configuration functions and reads the result back from disk. The fixture deletes the whole
 * folder that harborlume_data_dir names, so these tests must run where that is a throw-away place.
 */
#include "state/config.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/json.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/testing/file_faults.hpp"
#include "state/receive_dir.hpp"
#include "testing/files.hpp"

namespace hl {
namespace {
namespace fs = std::filesystem;

// Creates the folder first, because the fixture has removed it. Binary mode keeps the bytes as
// given, and the temporary stream closes at once, so the file can be read straight after.
void write_text(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// Finds the files that start-up moved aside. Their names end in a time no test can predict, so
// only the prefix is matched. The folder must exist.
std::vector<fs::path> unreadable_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("config.json.unreadable-")) out.push_back(e.path());
  return out;
}

// Gives the permission bits, or 0 when the file cannot be examined; no test expects 0, so a
// missing file fails too.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Resets the receive folder and EARLY_ACCESS after each test, because load_or_create_config
// applies them to the whole process. The PC's uuid is not reset, so a test that depends on it sets
// it first.
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::harborlume_data_dir();
    fs::remove_all(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    set_custom_receive_dir(std::nullopt);
    EARLY_ACCESS.store(false);
  }
  fs::path dir_;
};

// The fixed 4 and the [89ab] are the bits new_uuid_v4 forces into bytes 6 and 8: (b & 0x3F) | 0x80
// lies between 0x80 and 0xBF, so its first digit is 8, 9, a or b.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
// Each setting differs from what a new configuration gets, and port 5123 differs from the one
// passed at start, so a kept value cannot be mistaken for a fresh one.
constexpr const char* kStored = R"({
  "pc_uuid": "11111111-2222-4333-8444-555555555555",
  "pc_device_name": "Old Name",
  "settings": {
    "minimize_to_tray": false,
    "auto_start": true,
    "auto_sync_clipboard": true,
    "receive_dir": "/srv/inbox",
    "early_access": true
  },
  "server_port": 5123
})";

TEST_F(ConfigFiles, LoadOrCreate) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // content before start; none: no file
    bool keeps_identity;              // the stored pc_uuid and settings survive
    bool kept_aside;                  // an unreadable file is moved aside
  };
  // The unknown key goes in at index 1, right after the opening brace, so the JSON stays valid.
  // The missing-field case has no settings object; that makes the whole file unreadable, and its
  // uuid is not rescued.
  const Case cases[] = {
      {"first start", std::nullopt, false, false},
      {"valid file", kStored, true, false},
      {"unknown keys are dropped", std::string(kStored).insert(1, "\"extra\": [1, {\"a\": null}],"), true, false},
      {"syntax error", "{\"pc_uuid\": ", false, true},
      {"byte-order mark", "\xEF\xBB\xBF" + std::string(kStored), false, true},
      {"missing field", R"({"pc_uuid":"x","pc_device_name":"n","server_port":1})", false, true},
      {"empty file", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy moved aside in one case would otherwise be counted in the next.
    fs::remove_all(dir_);
    if (c.file) write_text(dir_ / "config.json", *c.file);

    LoadedConfig got = load_or_create_config(5002);
    EXPECT_EQ(got.path, dir_ / "config.json");
    // Port and name come from this start even when the stored file was valid.
    EXPECT_EQ(got.config.server_port, 5002);
    EXPECT_EQ(got.config.pc_device_name, default_pc_name());
    if (c.keeps_identity) {
      EXPECT_EQ(got.config.pc_uuid, "11111111-2222-4333-8444-555555555555");
      EXPECT_TRUE(got.config.settings.auto_start);
      EXPECT_EQ(custom_receive_dir(), fs::path("/srv/inbox"));
      EXPECT_TRUE(EARLY_ACCESS.load());
    } else {
      EXPECT_TRUE(std::regex_match(got.config.pc_uuid, kUuid)) << got.config.pc_uuid;
      EXPECT_TRUE(got.config.settings.minimize_to_tray);
      EXPECT_FALSE(got.config.settings.auto_start || got.config.settings.auto_sync_clipboard ||
                   got.config.settings.early_access);
      // Earlier cases set /srv/inbox, so this shows that start-up also clears the override when
      // the settings name no folder.
      EXPECT_EQ(custom_receive_dir(), std::nullopt);
      EXPECT_FALSE(EARLY_ACCESS.load());
    }
    // The file on disk is the configuration in memory, indented, no final line break.
    EXPECT_EQ(test_support::read_text_file(got.path), write_pretty(got.config));
    auto aside = unreadable_copies(dir_);
    // Stops the test on a wrong count, because aside[0] is read below.
    ASSERT_EQ(aside.size(), c.kept_aside ? 1u : 0u);
    if (c.kept_aside) {
      EXPECT_EQ(test_support::read_text_file(aside[0]), *c.file);  // nothing lost
    }
  }
}

TEST_F(ConfigFiles, MissingEarlyAccessIsWrittenBack) {
  // Lacks early_access and has a null receive_dir. Both are accepted, so the uuid survives, unlike
  // with a missing settings object.
  write_text(dir_ / "config.json",
             R"({"pc_uuid":"u","pc_device_name":"n","settings":{"minimize_to_tray":true,"auto_start":false,"auto_sync_clipboard":false,"receive_dir":null},"server_port":5000})");
  auto got = load_or_create_config(5000);
  EXPECT_EQ(got.config.pc_uuid, "u");
  std::string text = test_support::read_text_file(got.path);
  EXPECT_NE(text.find("\"early_access\": false"), std::string::npos);
  // An unset receive_dir is left out when written, while early_access is written even when false.
  EXPECT_EQ(text.find("receive_dir"), std::string::npos);
}

TEST_F(ConfigFiles, FailedWriteLeavesTheOldFile) {
  write_text(dir_ / "config.json", kStored);
  // Fail each step of the write in turn; the stored file must survive whole.
  for (int n = 1; n <= 6; ++n) {
    SCOPED_TRACE(n);
    AppConfig cfg = *read_record<AppConfig>(kStored);
    // Makes the new content differ from the stored one, so a file that was replaced can be told
    // from one that was kept.
    cfg.server_port = 6000;
    platform::fail_nth_file_step_for_testing(n);
    auto r = write_config(dir_ / "config.json", cfg);
    // Switched off at once, so that the injected failure cannot hit the file work of the test
    // itself.
    platform::fail_nth_file_step_for_testing(0);
    std::string now = test_support::read_text_file(dir_ / "config.json");
    if (r) {
      EXPECT_EQ(now, write_pretty(cfg));
      write_text(dir_ / "config.json", kStored);
    } else {
      EXPECT_EQ(now, kStored);
    }
  }
  // No temporary files are left behind.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) files += e.is_regular_file() ? 1 : 0;
  // Counted after all the rounds, so a temporary file left by any of them would show beside
  // config.json.
  EXPECT_EQ(files, 1u);
}

TEST_F(ConfigFiles, PersistSettingsUsesTheLiveSettings) {
  auto loaded = load_or_create_config(5000);
  // persist_settings takes the uuid from this process-wide value and not from AppState, so it has
  // to be set before saving.
  set_this_pc_uuid(loaded.config.pc_uuid);
  AppState state{loaded.config.pc_device_name, loaded.path, "10.0.0.1",
                 std::make_shared<Global<AppSettings>>(loaded.config.settings), 5000};
  // A copy of AppState shares the settings object through its pointer. Changing it through the
  // copy and saving through the original shows that the save reads the live values.
  AppState copy = state;
  copy.settings->update([](AppSettings& s) { s.auto_sync_clipboard = true; });
  persist_settings(state);
  auto back = read_record<AppConfig>(test_support::read_text_file(loaded.path));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->settings.auto_sync_clipboard);
  EXPECT_EQ(back->pc_uuid, loaded.config.pc_uuid);
}

// Two setting commands run on the blocking pool at once, each changing its
// setting and then saving. Whatever order their writes land in, the file must
// end with both changes, as the live settings have them.
TEST_F(ConfigFiles, RacingSettingSavesEndWithTheLiveSettings) {
  auto loaded = load_or_create_config(5000);
  set_this_pc_uuid(loaded.config.pc_uuid);
  AppState state{loaded.config.pc_device_name, loaded.path, "10.0.0.1",
                 std::make_shared<Global<AppSettings>>(loaded.config.settings), 5000};
  // Both settings move to the same value each round. In round 1 both go from true to false; if a
  // save that knew only one change landed last, the other would still be true in the file.
  for (int round = 0; round < 60; ++round) {
    const bool on = round % 2 == 0;
    std::atomic<int> ready{0};
    // The pointer to member picks the setting, so both threads run the same code on different
    // fields.
    auto change = [&](bool AppSettings::*field) {
      ready.fetch_add(1);
      // Each thread spins until the other has arrived, so that the updates and saves overlap as
      // much as possible.
      while (ready.load() < 2) {
      }
      state.settings->update([&](AppSettings& s) { s.*field = on; });
      persist_settings(state);
    };
    std::thread a(change, &AppSettings::minimize_to_tray);
    std::thread b(change, &AppSettings::auto_sync_clipboard);
    a.join();
    b.join();
    auto back = read_record<AppConfig>(test_support::read_text_file(loaded.path));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->settings.minimize_to_tray, on) << "round " << round;
    ASSERT_EQ(back->settings.auto_sync_clipboard, on) << "round " << round;
  }
}

TEST_F(ConfigFiles, ConcurrentWritersNeverLeaveAHalfFile) {
  auto loaded = load_or_create_config(5000);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      AppConfig cfg = loaded.config;
      for (int i = 0; i < 25; ++i) {
        // The port tells the writes apart: thread 2 at i = 10 writes 6000 + 200 + 10 = 6210, and
        // no two writes share a number.
        cfg.server_port = static_cast<std::uint16_t>(6000 + t * 100 + i);
        // Inside a lambda a failed ASSERT returns from the lambda, so it ends this writer and not
        // the others.
        ASSERT_TRUE(write_config(loaded.path, cfg));
        // Another thread may have written in between, so the content only has to be whole, not
        // this thread's own.
        ASSERT_TRUE(read_record<AppConfig>(test_support::read_text_file(loaded.path)));
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_TRUE(read_record<AppConfig>(test_support::read_text_file(loaded.path)));
}

PairingSession sample_session() {
  return {.user_id = "user-1", .user_email = "a@b.c", .device_type = "phone", .device_name = "iPhone",
          .phone_uuid = "phone-1", .pc_uuid = "pc-1", .paired_at = 1700000000, .peer_public_key = std::nullopt};
}

TEST_F(ConfigFiles, SessionSaveLoadClear) {
  EXPECT_EQ(load_saved_session(), std::nullopt);
  clear_saved_session();  // nothing there: silent

  // The data folder does not exist yet: save creates it.
  save_session(sample_session());
  std::string text = test_support::read_text_file(session_file_path());
  // A missing key is written as null, unlike receive_dir in config.json, which is left out.
  EXPECT_NE(text.find("\"peer_public_key\": null"), std::string::npos);
  EXPECT_FALSE(text.ends_with("\n"));
  auto back = load_saved_session();
  ASSERT_TRUE(back);
  // Comparing the written text covers all the serialised fields at once.
  EXPECT_EQ(write_compact(*back), write_compact(sample_session()));

  PairingSession with_key = sample_session();
  // 43 characters and one = make 44, the Base64 length of a 32-byte key.
  with_key.peer_public_key = std::string(43, 'A') + "=";
  save_session(with_key);
  EXPECT_EQ(load_saved_session()->peer_public_key, with_key.peer_public_key);

  clear_saved_session();
  EXPECT_FALSE(fs::exists(session_file_path()));
  EXPECT_EQ(load_saved_session(), std::nullopt);
}

TEST_F(ConfigFiles, UnreadableSessionGivesNone) {
  std::string good = write_pretty(sample_session());
  // The third case cuts out a field together with its comma and leading white space, so the rest
  // is still valid JSON and fails for the missing field alone.
  const std::string cases[] = {
      "",
      good.substr(0, good.size() / 2),
      std::regex_replace(good, std::regex(R"(\s*"user_email": "a@b.c",)"), ""),
      "[]",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    write_text(session_file_path(), text);
    EXPECT_EQ(load_saved_session(), std::nullopt);
    EXPECT_EQ(test_support::read_text_file(session_file_path()), text);  // left untouched
  }
}

// Other local accounts must not read the account e-mail, the ids or the
// phone's key: the folder is the user's only, and so are the files in it.
TEST_F(ConfigFiles, FolderAndFilesAreTheUsersOnly) {
  struct Case {
    const char* name;
    bool folder_exists_open;  // left 0755 with 0644 files by an older version
  } cases[] = {{"first start", false}, {"folder of an older version", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    if (c.folder_exists_open) {
      write_text(dir_ / "config.json", kStored);
      write_text(dir_ / "session.json", write_pretty(sample_session()));
      // Set explicitly, because the modes that files and folders are created with depend on the
      // umask.
      fs::permissions(dir_, fs::perms(0755));
      fs::permissions(dir_ / "config.json", fs::perms(0644));
      fs::permissions(dir_ / "session.json", fs::perms(0644));
    }
    const fs::path local = *platform::local_app_data_dir() / "Harborlume";
    if (c.folder_exists_open) {
      fs::create_directories(local);
      fs::permissions(local, fs::perms(0755));
    }
    auto loaded = load_or_create_config(5000);
    // Start-up rewrites config.json only; session.json gets its private mode when it is saved.
    save_session(sample_session());
    EXPECT_EQ(mode_of(dir_), 0700u);
    EXPECT_EQ(mode_of(local), 0700u);
    // The old 0644 does not carry over, because the write puts a new file with its own mode in
    // place of the old one.
    EXPECT_EQ(mode_of(loaded.path), 0600u);
    EXPECT_EQ(mode_of(session_file_path()), 0600u);
  }
}

// A write cut short by kill -9 leaves its temporary file; the next start
// removes those of processes that are gone and nothing else.
TEST_F(ConfigFiles, StartRemovesLeftoversOfWritesCutShort) {
  const std::string dead = "4999999";  // above the kernel's largest process id
  // Bears the id of this running process, so it looks like a write still in progress and must be
  // kept.
  const std::string in_flight = "config.json.tmp-" + std::to_string(::getpid()) + "-99";
  const std::string leftovers[] = {"config.json.tmp-" + dead + "-0", "config.json.tmp-" + dead + "-1",
                                   "session.json.tmp-" + dead + "-0"};
  for (const auto& name : leftovers) write_text(dir_ / name, "{\"pc_uuid\": ");
  write_text(dir_ / in_flight, "{}");
  // Has no temporary-file name, so the clean-up must pass it by.
  write_text(dir_ / "notes.txt", "the user's");
  load_or_create_config(5000);
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  EXPECT_TRUE(fs::exists(dir_ / in_flight));
  EXPECT_TRUE(fs::exists(dir_ / "notes.txt"));
}

}  // namespace
}  // namespace hl
