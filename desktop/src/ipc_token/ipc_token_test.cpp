/*
 * Exercises the token's life on a real file system: creation, loading, refusal, failed saves and
 * the once-per-process value. The fixture gives each test an empty folder of its own and points
 * the XDG variables into it, so the config side holds the token file and the data side the sealing
 * key. Tests plant a file, call the loader or creator, then look at the result, the folder and the
 * captured stderr.
 */
#include "ipc_token/ipc_token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "platform/dpapi.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "platform/testing/random_faults.hpp"

namespace hl {
namespace {
namespace fs = std::filesystem;

// Both warnings are compared with the whole of stderr, line end included, so a change of wording
// in ipc_token.cpp must be made here too.
constexpr const char* kNotProtected =
    "⚠️ helper ipc token couldn't be protected, the helper will want a repair next launch\n";
constexpr const char* kNotSaved = "⚠️ helper ipc token couldn't be saved, the helper will want a repair next launch\n";

class IpcToken : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME and both XDG variables must be set when the tests start: their values go straight into
    // a path and into strings.
    root_ = fs::path(std::getenv("HOME")) / "ipc" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"}) saved_.emplace_back(name, std::getenv(name));
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "local").c_str(), 1);
  }
  void TearDown() override {
    // Clears the injected failure so that it cannot carry over into the next test.
    platform::set_random_failure_for_testing(false);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  fs::path folder() const { return root_ / "config" / "Harborlume"; }
  // Throws if the folder does not exist, so call it only after something has been planted.
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) out.insert(e.path().filename().string());
    return out;
  }
  // Empties the folder first; otherwise files moved aside by an earlier row would be counted in a
  // later one.
  void plant(ByteView content) {
    fs::remove_all(folder());
    fs::create_directories(folder());
    ASSERT_TRUE(platform::write_file_atomic(helper_ipc_token_path(), content));
  }
  // Sealing succeeds under this test's own data folder, so a refusal by the loader then comes from
  // the text alone.
  void plant_sealed(std::string_view text) { plant(ByteView(*platform::dpapi_protect(as_bytes(text)))); }

  std::vector<std::pair<std::string, std::string>> saved_;
  fs::path root_;
};

const std::regex kTokenForm("[A-Za-z0-9_-]{43}");

TEST_F(IpcToken, CreatedTokenIsSavedSealedAndLoadsBack) {
  EXPECT_EQ(helper_ipc_token_path(), folder() / "helper-ipc.bin");
  EXPECT_EQ(load_helper_ipc_token(), std::nullopt);
  EXPECT_FALSE(fs::exists(folder()));  // nothing to move aside, nothing made

  testing::internal::CaptureStderr();
  const std::string token = create_helper_ipc_token();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(std::regex_match(token, kTokenForm)) << token;
  auto opened = platform::dpapi_unprotect(*platform::read_file(helper_ipc_token_path()));
  ASSERT_TRUE(opened);
  EXPECT_EQ(to_string(*opened), token);  // the text is sealed, not the raw bytes
  struct stat st{};
  ASSERT_EQ(::stat(helper_ipc_token_path().c_str(), &st), 0);
  // The file must be readable and writable by its owner and closed to everyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_helper_ipc_token(), token);
  // Creating does not look for a saved token: a second call makes a different one.
  EXPECT_NE(create_helper_ipc_token(), token);
}

TEST_F(IpcToken, SavedTextsAcceptedAndRefused) {
  // The first two rows and the 31 and 129 rows pin both ends of the length range. The other
  // refused rows have an accepted length (42 + 1 = 43 for "+", 40 + 2 = 42 for the two-byte
  // endings), so only the character check can refuse them.
  const std::pair<std::string, bool> rows[] = {
      {std::string(32, 'a'), true},
      {std::string(128, '_'), true},
      {"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ-_0123456789", true},
      {std::string(31, 'a'), false},
      {std::string(129, 'a'), false},
      {std::string(42, 'a') + "+", false},
      {std::string(43, 'a') + "=", false},
      {std::string(40, 'a') + "\xc3\xa9", false},
      {std::string(40, 'a') + "\xff\xfe", false},
      {std::string(20, 'a') + " " + std::string(20, 'a'), false},
  };
  for (const auto& [text, accepted] : rows) {
    SCOPED_TRACE(text);
    plant_sealed(text);
    EXPECT_EQ(load_helper_ipc_token(), accepted ? std::optional(text) : std::nullopt);
    auto names = files();
    if (accepted) {
      EXPECT_EQ(names, std::set<std::string>{"helper-ipc.bin"});
    } else {
      ASSERT_EQ(names.size(), 1u);
      EXPECT_TRUE(names.begin()->starts_with("helper-ipc.bin.unreadable-"));
    }
  }
}

TEST_F(IpcToken, UnopenableFilesAreKeptAside) {
  const std::string good(43, 'x');
  // The text itself would be accepted, so the first two rows fail only at the seal: one was made
  // with a different key file, the other has none.
  const std::pair<const char*, Bytes> rows[] = {
      {"another user's seal", *platform::dpapi_protect(as_bytes(good), root_ / "other.key")},
      {"not sealed", Bytes(good.begin(), good.end())},
      {"empty", {}},
  };
  for (const auto& [name, content] : rows) {
    SCOPED_TRACE(name);
    plant(content);
    EXPECT_EQ(load_helper_ipc_token(), std::nullopt);
    // The new token must take the normal name and load again while the unreadable file stays
    // beside it, byte for byte.
    const std::string fresh = create_helper_ipc_token();
    EXPECT_EQ(load_helper_ipc_token(), fresh);
    int aside = 0;
    for (const auto& e : fs::directory_iterator(folder())) {
      if (e.path().filename().string().starts_with("helper-ipc.bin.unreadable-")) {
        ++aside;
        EXPECT_EQ(*platform::read_file(e.path()), content);
      }
    }
    EXPECT_EQ(aside, 1);
  }
}

TEST_F(IpcToken, UnsavedTokenIsStillReturned) {
  fs::create_directories(root_ / "local");
  // A plain file where the key's folder belongs makes sealing fail. The creator must then stop
  // before it makes the token's folder, which is checked below.
  ASSERT_TRUE(platform::write_file_atomic(root_ / "local" / "Harborlume", "blocks the sealing key"));
  testing::internal::CaptureStderr();
  std::string token = create_helper_ipc_token();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kNotProtected);
  EXPECT_TRUE(std::regex_match(token, kTokenForm));
  EXPECT_FALSE(fs::exists(folder()));

  ::setenv("XDG_DATA_HOME", (root_ / "local2").c_str(), 1);
  // With a fresh data folder sealing works again, so now only the save can fail. The config folder
  // has to be made by hand because the first half left none.
  fs::create_directories(root_ / "config");
  ASSERT_TRUE(platform::write_file_atomic(folder(), "a file where the folder goes"));
  testing::internal::CaptureStderr();
  token = create_helper_ipc_token();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kNotSaved);
  EXPECT_TRUE(std::regex_match(token, kTokenForm));
}

TEST_F(IpcToken, DeadRandomGeneratorIsFatal) {
  // The threadsafe style runs the death test in a freshly started copy of the test program, not
  // just a fork, so threads in this process do not matter.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        platform::set_random_failure_for_testing(true);
        create_helper_ipc_token();
      },
      "rng dead");
}

// helper_ipc_token() keeps its value for the whole process, so no earlier test in the same process
// may call it, or the planted token would not be seen.
TEST_F(IpcToken, ProcessTokenIsMadeOnceAndKept) {
  // 50 characters, where a created token has 43, so a match proves that the file was loaded and no
  // new token made.
  plant_sealed(std::string(50, 'T'));
  std::vector<std::string> seen(6);
  {
    // The threads join at the end of this scope, before the results are read. Each writes its own
    // element of a vector that is already full size.
    std::vector<std::jthread> threads;
    for (auto& s : seen) threads.emplace_back([&s] { s = helper_ipc_token(); });
  }
  for (const auto& s : seen) EXPECT_EQ(s, std::string(50, 'T'));
  fs::remove(helper_ipc_token_path());
  EXPECT_EQ(helper_ipc_token(), std::string(50, 'T'));
}

}  // namespace
}  // namespace hl
