/*
 * Checks the life of the identity key (made, sealed to disk, loaded, cached, replaced when
 * unusable) and then the session key and envelopes built on it. Every test gets its own folder
 * under HOME by way of the XDG variables, and the process-wide key cache is emptied around it.
 * Calling forget_device_secret_for_testing stands for a restart of the program: the next call must
 * go back to the file. Standard error is captured because its exact text, or its absence, is part
 * of what is checked.
 */
#include "crypto/e2e.hpp"
#include "crypto/testing/device_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "platform/dpapi.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "platform/testing/random_faults.hpp"

namespace hl {
namespace {
namespace fs = std::filesystem;

// Compared with the whole captured output, so any additional line would fail the test too.
constexpr const char* kUnreadable = "⚠️ e2e key unreadable - regenerating (the phone will re-derive)\n";

// No value means the variable is removed, which is not the same as setting it to empty text;
// restoring needs that difference.
void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Copies the text, since the pointer from getenv may stop being valid once the variable is
// changed.
std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// The environment, the cache and the random-failure switch outlive a test, so TearDown puts all of
// them back.
class DeviceKey : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {get_env("HOME"), get_env("XDG_CONFIG_HOME"), get_env("XDG_DATA_HOME")};
    ASSERT_TRUE(saved_[0]);
    // The test's name is part of the path, which keeps tests of this fixture from finding each
    // other's key files.
    root_ = fs::path(*saved_[0]) / "e2e" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(root_);
    fs::create_directories(root_);
    set_env("XDG_CONFIG_HOME", (root_ / "config").string());
    set_env("XDG_DATA_HOME", (root_ / "local").string());
    forget_device_secret_for_testing();
  }
  void TearDown() override {
    forget_device_secret_for_testing();
    platform::set_random_failure_for_testing(false);
    set_env("HOME", saved_[0]);
    set_env("XDG_CONFIG_HOME", saved_[1]);
    set_env("XDG_DATA_HOME", saved_[2]);
  }

  fs::path key_file() const { return root_ / "config" / "Harborlume" / "e2e_x25519_priv_v1.bin"; }

  // The key stored in the key file, if it opens.
  std::optional<Key32> stored_key() const {
    auto content = platform::read_file(key_file());
    if (!content) return std::nullopt;
    auto plain = platform::dpapi_unprotect(*content);
    if (!plain || plain->size() != 32) return std::nullopt;
    Key32 k{};
    std::copy(plain->begin(), plain->end(), k.begin());
    return k;
  }

  // Matches on the prefix because the rest of the name is a time. The folder must exist, as the
  // iterator throws otherwise.
  std::vector<fs::path> moved_aside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(key_file().parent_path())) {
      if (e.path().filename().string().starts_with("e2e_x25519_priv_v1.bin.unreadable-")) out.push_back(e.path());
    }
    return out;
  }

  std::array<std::optional<std::string>, 3> saved_;
  fs::path root_;
};

TEST_F(DeviceKey, CreatedOnceThenLoadedAndCached) {
  EXPECT_EQ(device_key_path(), key_file());
  testing::internal::CaptureStderr();
  const Key32 first = device_secret_key();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // a missing file is no news
  EXPECT_EQ(stored_key(), first);
  struct stat st{};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // With the file gone, only the cache can still give the same key, and a cached answer must not
  // write the file again.
  fs::remove(key_file());
  EXPECT_EQ(device_secret_key(), first);  // from the cache
  EXPECT_FALSE(fs::exists(key_file()));

  // Still the cached key. It is sealed into the file by hand before the cache is emptied, so
  // getting it back proves that it was loaded: a newly drawn key would differ.
  const Key32 second = device_secret_key();
  forget_device_secret_for_testing();
  ASSERT_TRUE(platform::write_file_atomic(key_file(), ByteView(*platform::dpapi_protect(second))));
  EXPECT_EQ(device_secret_key(), second);  // loaded from the file
  EXPECT_EQ(device_public_key_base64(), base64_encode(x25519_public_key(second)));
  // 32 bytes make 11 groups of up to three, and each group becomes 4 characters: 44.
  EXPECT_EQ(device_public_key_base64().size(), 44u);
}

TEST_F(DeviceKey, UnusableKeyFileIsMovedAsideAndReplaced) {
  // One byte short of a key. It unseals properly, so the length check is what has to reject it, as
  // with the 33-byte row; the first row is sealed under a different key file and fails at
  // unsealing.
  Bytes short_key(31, 1);
  struct Row {
    const char* name;
    Bytes content;
    const char* line;
  } rows[] = {
      {"another account's key", *platform::dpapi_protect(Bytes(32, 7), root_ / "other-account.key"), kUnreadable},
      {"not sealed", Bytes(32, 7), kUnreadable},
      {"sealed 31 bytes", *platform::dpapi_protect(short_key), kUnreadable},
      {"sealed 33 bytes", *platform::dpapi_protect(Bytes(33, 1)), kUnreadable},
      {"empty", {}, kUnreadable},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    forget_device_secret_for_testing();
    // Clears the files moved aside by earlier rows; without it the count of exactly one below
    // would fail from the second row on.
    fs::remove_all(key_file().parent_path());
    ASSERT_TRUE(platform::make_dirs(key_file().parent_path()));
    ASSERT_TRUE(platform::write_file_atomic(key_file(), ByteView(row.content)));

    testing::internal::CaptureStderr();
    const Key32 key = device_secret_key();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.line);
    EXPECT_EQ(stored_key(), key);
    auto aside = moved_aside();
    ASSERT_EQ(aside.size(), 1u);
    // The old content must survive byte for byte, since it may still be of use to another account.
    EXPECT_EQ(*platform::read_file(aside[0]), row.content);
  }
}

// Reading a folder fails before any unsealing is tried, so no "unreadable" line is printed, yet
// the folder is still moved aside with its content and a new key takes its place.
TEST_F(DeviceKey, FolderInThePlaceOfTheKeyFileIsKept) {
  fs::create_directories(key_file() / "inner");
  testing::internal::CaptureStderr();
  const Key32 key = device_secret_key();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(stored_key(), key);
  auto aside = moved_aside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(fs::is_directory(aside[0] / "inner"));
}

// A plain file where the data folder should be makes every path below it fail with ENOTDIR, 20 on
// Linux. The key cannot be saved, but the cache must return the same one for the rest of the run.
TEST_F(DeviceKey, UnwritableFolderKeepsTheKeyForThisRun) {
  fs::create_directories(root_ / "config");
  ASSERT_TRUE(platform::write_file_atomic(root_ / "config" / "Harborlume", "a file, not a folder"));
  testing::internal::CaptureStderr();
  const Key32 key = device_secret_key();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "⚠️ couldnt persist e2e key: Not a directory (os error 20)\n");
  EXPECT_EQ(device_secret_key(), key);
  EXPECT_EQ(to_string(*platform::read_file(root_ / "config" / "Harborlume")), "a file, not a folder");
}

TEST_F(DeviceKey, SealingFailureKeepsTheKeyForThisRun) {
  // The sealing key's folder cannot be created: protect fails.
  fs::create_directories(root_ / "local");
  ASSERT_TRUE(platform::write_file_atomic(root_ / "local" / "Harborlume", "blocks the sealing key"));
  testing::internal::CaptureStderr();
  const Key32 key = device_secret_key();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "⚠️ DPAPI seal failed - e2e key not persisted this run\n");
  // A key that cannot be sealed must not reach the disk in plain form.
  EXPECT_FALSE(fs::exists(key_file()));
  EXPECT_EQ(device_secret_key(), key);
}

TEST_F(DeviceKey, NoRoamingFolderMeansTheWorkingFolder) {
  const fs::path cwd = fs::current_path();
  // With neither variable set the path becomes relative, so the working folder is moved into the
  // test's own folder first and put back at the end.
  fs::current_path(root_);
  set_env("XDG_CONFIG_HOME", std::nullopt);
  set_env("HOME", std::nullopt);
  const Key32 key = device_secret_key();
  EXPECT_EQ(device_key_path(), fs::path("./Harborlume/e2e_x25519_priv_v1.bin"));
  EXPECT_TRUE(fs::exists(root_ / "Harborlume" / "e2e_x25519_priv_v1.bin"));
  // Sealed for the user whose local folder is set (XDG_DATA_HOME).
  auto plain = platform::dpapi_unprotect(*platform::read_file(root_ / "Harborlume" / "e2e_x25519_priv_v1.bin"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, Bytes(key.begin(), key.end()));
  fs::current_path(cwd);
}

TEST_F(DeviceKey, ConcurrentFirstCallersShareOneKey) {
  // Sized up front, so the references handed to the threads stay valid and each thread writes its
  // own element.
  std::vector<Key32> keys(8);
  {
    // The inner scope joins the threads on leaving, so all eight results are in place before they
    // are compared.
    std::vector<std::jthread> threads;
    for (auto& k : keys) threads.emplace_back([&k] { k = device_secret_key(); });
  }
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_EQ(stored_key(), keys[0]);
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(key_file().parent_path())) ++files;
  EXPECT_EQ(files, 1);  // no temporary file left behind
}

TEST_F(DeviceKey, DeadRandomGeneratorIsFatal) {
  // This style starts the test program afresh for the child process instead of continuing from a
  // bare fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The failure switch is set inside the statement, so it takes effect in the child process and
  // leaves this one unchanged.
  EXPECT_DEATH(
      {
        platform::set_random_failure_for_testing(true);
        device_secret_key();
      },
      "rng dead");
}

TEST_F(DeviceKey, SessionKeyMatchesThePhonesDerivation) {
  Key32 phone_priv{};
  phone_priv.fill(0x42);
  const std::string phone_pub = base64_encode(x25519_public_key(phone_priv));
  const std::string salt = pair_id("pc-1", "phone-1");

  // The surrounding space and line break must be tolerated. The two sides name the device ids in
  // opposite order, so equal keys also show that pair_id does not depend on the order.
  auto ours = derive_session_key(" " + phone_pub + "\n", salt);
  ASSERT_TRUE(ours) << ours.error();
  auto phones = derive_session_key_from(phone_priv, device_public_key_base64(), pair_id("phone-1", "pc-1"));
  ASSERT_TRUE(phones);
  EXPECT_EQ(*ours, *phones);
  EXPECT_EQ(derive_session_key(phone_pub, salt), ours);
}

TEST_F(DeviceKey, MalformedPeerKeyTouchesNoKeyFile) {
  const std::pair<std::string, const char*> rows[] = {
      {"not base64!", "peer public key not base64"},
      {base64_encode(Bytes(33, 1)), "peer public key wrong length"},
  };
  for (const auto& [text, error] : rows) {
    auto r = derive_session_key(text, "a:b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error);
  }
  // Checked before the next call on purpose: a peer key of the right length passes decoding, so
  // the identity key is asked for, and may be written, before the derivation refuses it.
  EXPECT_FALSE(fs::exists(key_file()));
  auto zero = derive_session_key(base64_encode(Bytes(32, 0)), "a:b");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "garbage peer key (all-zero shared secret)");
}

TEST_F(DeviceKey, SealEnvelopeDrawsNonceAndReadsClock) {
  Key32 session{};
  session.fill(3);
  // Reading the clock on both sides brackets the stamp without assuming how long sealing takes;
  // equal values are allowed because the clock counts whole milliseconds.
  const std::int64_t before = unix_millis_now();
  auto a = seal_envelope(session, as_bytes(R"({"ok":true})"), 11);
  auto b = seal_envelope(session, as_bytes(R"({"ok":true})"), 12);
  const std::int64_t after = unix_millis_now();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->n, b->n);
  // 12 nonce bytes become 16 base64 characters.
  EXPECT_EQ(a->n.size(), 16u);
  EXPECT_EQ(a->seq, 11u);
  EXPECT_GE(a->ts, before);
  EXPECT_LE(a->ts, after);
  EXPECT_EQ(*open_envelope(session, *a), R"({"ok":true})");

  platform::set_random_failure_for_testing(true);
  auto dead = seal_envelope(session, as_bytes("x"), 13);
  // Switched off before the assertion, so that even a failing check leaves the generator working.
  platform::set_random_failure_for_testing(false);
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error(), "rng dead");
}

}  // namespace
}  // namespace hl
