/*
 * Tests sealing and opening of blobs under a key file, and what happens to that file when it is
 * missing, damaged, raced for or unreadable. The fixture gives each test an empty folder and
 * points XDG_DATA_HOME into it, so the calls without a path use a fresh user key there. Tests that
 * need a second account or a prepared key pass an explicit key path instead.
 */
#include "platform/dpapi.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/files.hpp"

namespace hl::platform {
namespace {
namespace fs = std::filesystem;

// Changes the environment of the whole process, so these tests cannot share a process with others
// running at the same time.
class Dpapi : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    dir_ = fs::path(home) / "dpapi" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (const char* v = std::getenv("XDG_DATA_HOME")) saved_data_home_ = v;
    ::setenv("XDG_DATA_HOME", (dir_ / "local").c_str(), 1);
  }
  void TearDown() override { ::setenv("XDG_DATA_HOME", saved_data_home_.c_str(), 1); }

  fs::path dir_;
  std::string saved_data_home_;
};

TEST_F(Dpapi, RoundTripsForTheCurrentUser) {
  ASSERT_EQ(dpapi_user_key_path(), dir_ / "local" / "Harborlume" / "dpapi-user.key");
  const Bytes rows[] = {{}, {1, 2, 3}, Bytes(300000, 0xab)};
  for (const auto& data : rows) {
    auto sealed = dpapi_protect(data);
    ASSERT_TRUE(sealed);
    // The overhead is 5 header bytes, 12 of nonce and 16 of tag, so even empty data gives a
    // 33-byte blob.
    EXPECT_EQ(sealed->size(), data.size() + 33);
    auto opened = dpapi_unprotect(*sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, data);
  }
  struct stat st{};
  ASSERT_EQ(::stat(dpapi_user_key_path()->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

TEST_F(Dpapi, SaysWhetherAKeyWasThereToRefuse) {
  auto theirs = *dpapi_protect(as_bytes("theirs"), dir_ / "other" / "dpapi-user.key");
  // This has to come before the user's first dpapi_protect below, which creates the key and turns
  // the answer from no_key into refused.
  auto no_key = dpapi_unprotect_why(theirs);  // this account has never sealed anything
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), UnprotectFailure::no_key);
  auto mine = *dpapi_protect(as_bytes("mine"));
  EXPECT_EQ(to_string(*dpapi_unprotect_why(mine)), "mine");
  for (const Bytes& blob : {theirs, Bytes{1, 2, 3}}) {
    auto refused = dpapi_unprotect_why(blob);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), UnprotectFailure::refused);
  }
}

TEST_F(Dpapi, SealingIsRandomised) {
  Bytes data = {9, 9, 9};
  EXPECT_NE(*dpapi_protect(data), *dpapi_protect(data));
}

TEST_F(Dpapi, BlobOfAnotherAccountOrDamagedDoesNotOpen) {
  Bytes data = {'s', 'e', 'c', 'r', 'e', 't'};
  auto mine = *dpapi_protect(data);
  auto theirs = *dpapi_protect(data, dir_ / "other" / "dpapi-user.key");
  // Shows that the blob is sound under its own key, so its refusal in the table comes from the key
  // alone.
  EXPECT_EQ(*dpapi_unprotect(theirs, dir_ / "other" / "dpapi-user.key"), data);

  // Offsets in this 39-byte blob: 0 to 3 magic, 4 version, 5 to 16 nonce, 17 to 22 ciphertext, 23
  // to 38 tag. Each flip changes one bit in one of these parts.
  auto flipped = [&](std::size_t i) {
    Bytes b = mine;
    b[i] ^= 1;
    return b;
  };
  const std::pair<const char*, Bytes> rows[] = {
      {"other account's blob", theirs},
      {"magic changed", flipped(0)},
      {"version changed", flipped(4)},
      {"nonce changed", flipped(5)},
      {"ciphertext changed", flipped(20)},
      {"tag changed", flipped(mine.size() - 1)},
      {"cut short", Bytes(mine.begin(), mine.begin() + 20)},
      {"empty", {}},
      {"raw bytes", data},
  };
  for (const auto& [name, blob] : rows) EXPECT_FALSE(dpapi_unprotect(blob)) << name;
}

TEST_F(Dpapi, ConcurrentFirstUsersShareOneKey) {
  const fs::path key = dir_ / "race" / "dpapi-user.key";
  std::vector<Bytes> blobs(8);
  {
    // The inner scope joins the threads before the blobs are read. Each thread writes only its own
    // slot, so the vector needs no lock.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < blobs.size(); ++i) {
      threads.emplace_back([&, i] { blobs[i] = dpapi_protect(Bytes{static_cast<std::uint8_t>(i)}, key).value_or(Bytes{}); });
    }
  }
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    EXPECT_EQ(dpapi_unprotect(blobs[i], key), Bytes{static_cast<std::uint8_t>(i)});
  }
  // Just the key file may remain: a second file would be a leftover temporary or a key that was
  // moved aside.
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(key.parent_path())) ++files;
  EXPECT_EQ(files, 1);
}

// Opening only reads the key; creating one would be pointless, since a new key cannot open an old
// blob.
TEST_F(Dpapi, OpeningWithoutAKeyFileCreatesNothing) {
  auto blob = *dpapi_protect(Bytes{1}, dir_ / "a.key");
  EXPECT_FALSE(dpapi_unprotect(blob, dir_ / "missing.key"));
  EXPECT_FALSE(fs::exists(dir_ / "missing.key"));
}

TEST_F(Dpapi, DamagedKeyFileIsMovedAsideAndReplaced) {
  const fs::path key = dir_ / "k" / "dpapi-user.key";
  ASSERT_TRUE(make_dirs(key.parent_path()));
  // These five bytes can be read but are not a 32-byte key, which is the case where replacing the
  // file is right.
  ASSERT_TRUE(write_file_atomic(key, "short"));
  auto blob = dpapi_protect(Bytes{5}, key);
  ASSERT_TRUE(blob);
  EXPECT_EQ(*dpapi_unprotect(*blob, key), Bytes{5});
  int aside = 0;
  for (const auto& e : fs::directory_iterator(key.parent_path())) {
    if (e.path().filename().string().starts_with("dpapi-user.key.unreadable-")) {
      ++aside;
      EXPECT_EQ(to_string(*read_file(e.path())), "short");
    }
  }
  EXPECT_EQ(aside, 1);
}

// A key file that is there but cannot be read right now (here: no file
// descriptors left) must stay in place: replacing it would orphan every blob
// sealed under it.
TEST_F(Dpapi, KeyFileThatCannotBeOpenedNowIsKept) {
  const fs::path key = dir_ / "k" / "dpapi-user.key";
  auto blob = dpapi_protect(Bytes{7}, key);
  ASSERT_TRUE(blob);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  // With a soft limit of 0 each new open fails, while descriptors already open go on working.
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto refused = dpapi_protect(Bytes{8}, key);
  // The limit is put back before the result is checked, because the steps below open files again
  // and the limit holds for the whole process.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(refused);
  // The old blob still opens, so the key is unchanged and not merely present.
  auto opened = dpapi_unprotect(*blob, key);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, Bytes{7});
  for (const auto& e : fs::directory_iterator(key.parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("dpapi-user.key.unreadable-")) << e.path();
}

// Without either variable there is no folder for the key, so both calls give nothing. HOME is
// restored by hand, as TearDown only restores XDG_DATA_HOME.
TEST_F(Dpapi, NoLocalFolderMeansNoProtection) {
  ::unsetenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // Copied into a string because the pointer from getenv may not outlive a change to the
  // environment.
  std::string saved_home = home ? home : "";
  ::unsetenv("HOME");
  EXPECT_FALSE(dpapi_protect(Bytes{1}));
  EXPECT_FALSE(dpapi_unprotect(Bytes(40, 0)));
  ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace hl::platform
