/*
 * Runs the sealed store against real files, with the environment pointing its folders into a fresh
 * directory for each test. Entries go below "config" and the account's sealing key below "local",
 * so a test can put one out of reach without touching the other. After calling the store, tests
 * also look at the file names in its folder, which tells an entry moved aside from one left in
 * place. Environment and injected file failures belong to the whole process, so the fixture
 * restores the one and disarms the other after each test.
 */
#include "secure_store/secure_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "platform/dpapi.hpp"
#include "platform/files.hpp"
#include "platform/testing/file_faults.hpp"

namespace hl {
namespace {
namespace fs = std::filesystem;

// Members are public because the lambdas in the tables of some tests reach them through a
// SecureStore reference, which protected access would not allow from a derived test class.
class SecureStore : public ::testing::Test {
 public:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* v = std::getenv(name);
      // An unset variable is kept as none, so that TearDown unsets it again instead of setting it
      // to an empty text.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    root_ = fs::path(std::getenv("HOME")) / "secure" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "local").c_str(), 1);
  }
  void TearDown() override {
    platform::fail_nth_file_step_for_testing(0);
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // Spelled out here instead of asking secure_store_dir, so that the path test compares two
  // independent answers.
  fs::path store() const { return root_ / "config" / "Harborlume" / "secure"; }
  std::set<std::string> files() const {
    std::set<std::string> out;
    // A folder that was never made counts as holding no files; iterating it would throw.
    if (!fs::exists(store())) return out;
    for (const auto& e : fs::directory_iterator(store())) out.insert(e.path().filename().string());
    return out;
  }
  // Seals content for the current user and puts it where the key's entry goes.
  void plant(std::string_view key, ByteView content) {
    // secure_set normally makes the folder, but planting goes round it.
    fs::create_directories(store());
    ASSERT_TRUE(platform::write_file_atomic(secure_store_path(key), ByteView(*platform::dpapi_protect(content))));
  }

  // In the order of SetUp's list: HOME is entry 0, and a later test reads it by that index.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  fs::path root_;
};

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(SecureStore, PathsAreTheDigestOfTheKey) {
  EXPECT_EQ(secure_store_dir(), store());
  // The literal pins the naming rule: if the digest or its cut to 32 characters changed, entries
  // already stored would no longer be found.
  EXPECT_EQ(secure_store_path("hl.claimSecret"), store() / "6fecce2114e467fa14fd4657b37d5aa7.bin");
}

TEST_F(SecureStore, SetThenGetWithinTheLimits) {
  // The second and third rows sit exactly on the limits. Sizes count bytes, not characters: 100
  // two-byte characters make a key of 200 bytes, which still passes.
  struct Row {
    std::string key, value;
  } rows[] = {
      {"hl.claimSecret", "s3cr3t"},
      {std::string(200, 'k'), std::string(262'144, 'v')},
      {repeat("\xc3\xa9", 100), "two-byte characters: 200 bytes"},
      {"k", ""},
      {"unicode", "\xf0\x9f\x94\x91 \xe2\x82\xac"},
  };
  for (const auto& row : rows) {
    auto set = secure_set(row.key, row.value);
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(secure_get(row.key), row.value);
    // The file holds the sealed value and nothing else.
    auto opened = platform::dpapi_unprotect(*platform::read_file(secure_store_path(row.key)));
    ASSERT_TRUE(opened);
    EXPECT_EQ(to_string(*opened), row.value);
    struct stat st{};
    ASSERT_EQ(::stat(secure_store_path(row.key).c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone,
    // the mode secure_set asks for.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(files().size(), std::size(rows));  // no ".tmp" left behind
  ASSERT_TRUE(secure_set("hl.claimSecret", "second"));
  EXPECT_EQ(secure_get("hl.claimSecret"), "second");
}

TEST_F(SecureStore, KeysAndValuesOutsideTheLimits) {
  // The long rows are just past a limit: 201 bytes, 101 two-byte characters (202 bytes), and a
  // value of 262,145 bytes. In the last one the key itself is fine, so secure_get finds none there
  // because nothing was stored.
  const std::pair<std::string, std::string> rows[] = {
      {"", "v"},
      {std::string(201, 'k'), "v"},
      {repeat("\xc3\xa9", 101), "v"},
      {"k", std::string(262'145, 'v')},
  };
  for (const auto& [key, value] : rows) {
    auto r = secure_set(key, value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "bad key or value");
    EXPECT_EQ(secure_get(key), std::nullopt);
    secure_remove(key);
  }
  // secure_set checks the limits before it makes the folder, so a refused call leaves nothing on
  // disk.
  EXPECT_TRUE(files().empty());
}

TEST_F(SecureStore, RemoveForgetsAndIgnoresMissingEntries) {
  ASSERT_TRUE(secure_set("a", "1"));
  ASSERT_TRUE(secure_set("b", "2"));
  secure_remove("a");
  EXPECT_EQ(secure_get("a"), std::nullopt);
  EXPECT_EQ(secure_get("b"), "2");
  secure_remove("never set");
  secure_remove("a");
  EXPECT_EQ(files().size(), 1u);
}

TEST_F(SecureStore, ForgetRemovesEveryKeyOrSaysWhichStays) {
  ASSERT_TRUE(secure_set("session", "s"));
  ASSERT_TRUE(secure_set("session-user", "u"));
  ASSERT_TRUE(secure_set("other", "o"));
  // A key without an entry doesn't make the call fail, since secure_forget asks whether a file is
  // left, not whether it deleted one.
  const std::vector<std::string> keys{"session", "session-user", "never set"};
  ASSERT_TRUE(secure_forget(keys));
  EXPECT_EQ(secure_get("session"), std::nullopt);
  EXPECT_EQ(secure_get("session-user"), std::nullopt);
  EXPECT_EQ(secure_get("other"), "o");

  // A bad key among them: nothing is deleted.
  const std::vector<std::string> with_bad{"other", ""};
  // The bad key comes last, yet "other" survives: all keys are checked before the first deletion.
  auto bad = secure_forget(with_bad);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "bad key");
  EXPECT_EQ(secure_get("other"), "o");

  // An entry that cannot be deleted (a folder with something in it where the
  // file goes): the call fails, and the keys after it are still forgotten.
  ASSERT_TRUE(secure_set("session-user", "u"));
  fs::create_directories(secure_store_path("session") / "inside");
  auto stuck = secure_forget(keys);
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(stuck.error().starts_with("A stored key of the session could not be forgotten: ")) << stuck.error();
  EXPECT_TRUE(stuck.error().ends_with(".")) << stuck.error();
  EXPECT_EQ(secure_get("session-user"), std::nullopt);
}

// Entries that this account's key, once read, refuses.
TEST_F(SecureStore, UnopenableEntriesReadAsNoneAndAreKept) {
  // An entry is moved aside only when a key that was read refuses it, so the account's key has to
  // exist before the rows run.
  ASSERT_TRUE(platform::dpapi_protect(as_bytes("makes the account's key")));
  // The first two rows fail to open; the third opens and then fails the UTF-8 check. These are
  // separate branches of secure_get, and both must move the entry aside.
  struct Row {
    const char* name;
    std::function<void(SecureStore&)> plant;
  } rows[] = {
      {"another user's entry",
       [](SecureStore& t) {
         fs::create_directories(t.store());
         // The second argument names another key file, so the blob is properly sealed, only not
         // under this account's key.
         auto blob = *platform::dpapi_protect(as_bytes("theirs"), t.root_ / "other-user.key");
         ASSERT_TRUE(platform::write_file_atomic(secure_store_path("k"), ByteView(blob)));
       }},
      {"not sealed",
       [](SecureStore& t) {
         fs::create_directories(t.store());
         ASSERT_TRUE(platform::write_file_atomic(secure_store_path("k"), "plain text"));
       }},
      {"sealed bytes that are not UTF-8", [](SecureStore& t) { t.plant("k", Bytes{0xff, 0xfe}); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Starting each row from an empty store makes the count of one file below mean the moved entry
    // alone.
    fs::remove_all(store());
    row.plant(*this);
    EXPECT_EQ(secure_get("k"), std::nullopt);
    EXPECT_FALSE(fs::exists(secure_store_path("k")));
    auto names = files();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names.begin()->starts_with(secure_store_path("k").filename().string() + ".unreadable-"));
    // The entry's own name is free again, so a new value can be stored without destroying the one
    // set aside.
    ASSERT_TRUE(secure_set("k", "fresh"));
    EXPECT_EQ(secure_get("k"), "fresh");
  }
}

TEST_F(SecureStore, EntriesStayWhenTheKeyCannotBeReached) {
  const fs::path key_file = root_ / "local" / "Harborlume" / "dpapi-user.key";
  // Each row puts the sealing key out of reach and then brings it back. XDG_CONFIG_HOME is left
  // alone throughout, so the entry itself stays readable and only opening it fails.
  struct Row {
    const char* name;
    std::function<void()> hide, restore;
  } rows[] = {
      {"started with another local data folder",
       [&] { ::setenv("XDG_DATA_HOME", (root_ / "elsewhere").c_str(), 1); },
       [&] { ::setenv("XDG_DATA_HOME", (root_ / "local").c_str(), 1); }},
      {"no local data folder at all",
       [&] {
         ::unsetenv("XDG_DATA_HOME");
         ::unsetenv("HOME");
       },
       [&] {
         ::setenv("XDG_DATA_HOME", (root_ / "local").c_str(), 1);
         ::setenv("HOME", saved_[0].second->c_str(), 1);
       }},
      {"key file cannot be read",
       [&] {
         fs::rename(key_file, root_ / "key.saved");
         // A folder in the key file's place makes the path exist while reading it as a file fails.
         fs::create_directories(key_file);
       },
       [&] {
         fs::remove(key_file);
         fs::rename(root_ / "key.saved", key_file);
       }},
      {"key file cut short",
       [&] {
         fs::copy_file(key_file, root_ / "key.saved");
         fs::resize_file(key_file, 16);
       },
       [&] { fs::copy_file(root_ / "key.saved", key_file, fs::copy_options::overwrite_existing); fs::remove(root_ / "key.saved"); }},
  };
  ASSERT_TRUE(secure_set("hl.claimSecret", "kept"));
  // Kept to show that the entry stays the same byte for byte, not merely that a file of its name
  // remains.
  const Bytes sealed = *platform::read_file(secure_store_path("hl.claimSecret"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.hide();
    EXPECT_EQ(secure_get("hl.claimSecret"), std::nullopt);
    row.restore();
    EXPECT_EQ(files(), std::set<std::string>{secure_store_path("hl.claimSecret").filename().string()});
    EXPECT_EQ(platform::read_file(secure_store_path("hl.claimSecret")), sealed);
    EXPECT_EQ(secure_get("hl.claimSecret"), "kept");
  }
}

TEST_F(SecureStore, AnEntryThatCannotBeReadIsLeftAlone) {
  // secure_get returns as soon as reading fails, before it tries to open anything, so nothing is
  // moved aside.
  fs::create_directories(secure_store_path("k"));  // reading it fails
  EXPECT_EQ(secure_get("k"), std::nullopt);
  EXPECT_TRUE(fs::is_directory(secure_store_path("k")));
  EXPECT_EQ(files().size(), 1u);
}

TEST_F(SecureStore, FailedWriteKeepsTheOldValue) {
  ASSERT_TRUE(secure_set("k", "old"));
  // Makes the first, second and third file step of the write fail in turn. The old value survives
  // each time because the new one goes to a hidden file first, and the count of one shows that
  // this file is cleaned up as well.
  for (int n = 1; n <= 3; ++n) {
    platform::fail_nth_file_step_for_testing(n);
    auto r = secure_set("k", "new");
    // Disarmed before the checks, so that secure_get below runs without an injected failure.
    platform::fail_nth_file_step_for_testing(0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Input/output error (os error 5)");
    EXPECT_EQ(secure_get("k"), "old");
    EXPECT_EQ(files().size(), 1u);
  }
}

TEST_F(SecureStore, FolderAndSealingFailures) {
  fs::create_directories(root_ / "config" / "Harborlume");
  // A plain file under the folder's name makes creating the folder fail, after sealing has already
  // succeeded.
  ASSERT_TRUE(platform::write_file_atomic(store(), "a file where the folder goes"));
  auto folder = secure_set("k", "v");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Not a directory (os error 20)");

  ::setenv("XDG_DATA_HOME", (root_ / "local2").c_str(), 1);  // no sealing key can be made there
  fs::create_directories(root_ / "local2");
  ASSERT_TRUE(platform::write_file_atomic(root_ / "local2" / "Harborlume", "blocks the sealing key"));
  // The store folder is still blocked here, yet the error is the sealing one, because secure_set
  // seals before it touches the folder.
  auto seal = secure_set("k", "v");
  ASSERT_FALSE(seal);
  EXPECT_EQ(seal.error(), "encrypt failed");
}

TEST_F(SecureStore, NoRoamingFolderMeansTheWorkingFolder) {
  const fs::path cwd = fs::current_path();
  // Without either variable the store's path is relative, so the test moves into its own directory
  // to keep the files there. XDG_DATA_HOME stays set, which leaves the sealing key within reach.
  fs::current_path(root_);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(secure_store_dir(), fs::path("./Harborlume/secure"));
  ASSERT_TRUE(secure_set("k", "v"));
  EXPECT_EQ(secure_get("k"), "v");
  EXPECT_TRUE(fs::exists(root_ / "Harborlume" / "secure" / secure_store_path("k").filename()));
  // TearDown restores the environment only, so the working folder is put back here.
  fs::current_path(cwd);
}

// A value is written through the host layer's fresh hidden files, not a name
// of its own: a file planted under the name versions before wrote through
// (here a link to a file of the user's) is never written through, and what
// writes cut short left goes at the first write.
TEST_F(SecureStore, WritesGoThroughFreshHiddenFilesAndLeftoversGo) {
  fs::create_directories(store());
  const std::string stem = secure_store_path("k").stem().string();
  const fs::path elsewhere = root_ / "elsewhere";
  ASSERT_TRUE(platform::write_file_atomic(elsewhere, "the user's"));
  // This name has the form that sweep_once deletes, and is_regular_file follows the link and says
  // yes; the separate is_symlink test is what spares it.
  fs::create_symlink(elsewhere, store() / (stem + ".tmp"));
  // `earlier` is 32 hexadecimal digits and ".tmp", the 36 characters sweep_once matches itself;
  // `dead` has the form of the hidden files and is left to remove_temp_leftovers.
  const std::string earlier = repeat("0", 32) + ".tmp", dead = "." + stem + ".bin.tmp-4999999-0123456789abcdef";
  for (const auto& name : {earlier, dead}) ASSERT_TRUE(platform::write_file_atomic(store() / name, "sealed"));
  // The sweep runs once per folder and process. This test's folder is its own, so this is the
  // first write there and the leftovers had to be planted before it.
  ASSERT_TRUE(secure_set("k", "v"));
  EXPECT_EQ(secure_get("k"), "v");
  EXPECT_EQ(*platform::read_file(elsewhere), Bytes({'t', 'h', 'e', ' ', 'u', 's', 'e', 'r', '\'', 's'}));
  EXPECT_EQ(files(), (std::set<std::string>{stem + ".bin", stem + ".tmp"})) << "the link stays, the leftovers go";
}

}  // namespace
}  // namespace hl
