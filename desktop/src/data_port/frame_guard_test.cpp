/*
 * Drives the store of received frame nonces through its public calls, using real files in a folder
 * per test, and checks that a nonce seen once is a copy from then on, across restarts too. The
 * store is a single object shared by the whole process, so the fixture points it at a new path
 * before each test and detaches it afterwards. A restart is played by emptying the memory while
 * the file stays, so the next call has to load from disk. The rest covers file permissions, files
 * that cannot be used, failing writes and the ring's wrap.
 */
#include "data_port/frame_guard.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/file_io.hpp"

namespace hl::transfer {

namespace {
namespace fs = std::filesystem;

// Steps of 5 taken modulo 256, so seed 1 gives 1, 6, 11 and so on; two different seeds differ in
// each byte.
Key32 key_of(std::uint8_t seed) {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + 5 * i);
  return k;
}

// What recording a nonce gave, as the assertions show it.
std::string outcome(const std::expected<FrameNonce, std::string>& seen) {
  if (!seen) return "refused: " + seen.error();
  return *seen == FrameNonce::fresh ? "fresh" : "copy";
}

// The fixed first byte keeps even n = 0 from being all zero, which the ring reads as an empty
// slot. The number goes into bytes 4 to 7, lowest first: 65537 becomes 1, 0, 1, 0.
Nonce12 nonce_of(std::uint32_t n) {
  Nonce12 x{};
  x[0] = 0x70;
  for (int i = 0; i < 4; ++i) x[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return x;
}

class FrameNonces : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(std::getenv("HOME")) / "frame_guard" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Leftovers of an earlier run would turn nonces expected to be fresh into copies. The folder
    // is not made again here, so the store has to create it itself.
    fs::remove_all(dir_);
    file_ = dir_ / "data" / "frame-nonces.bin";
    set_frame_nonce_file_for_testing(file_);
  }
  void TearDown() override {
    // Both settings outlive a test: a fault left in place would fail the writes of the next one,
    // and without a path the store works in memory alone.
    platform::set_write_fault_for_testing({});
    set_frame_nonce_file_for_testing(std::nullopt);
  }
  // The program stops and starts again: only the file is left.
  static void restart() { forget_frame_nonces_for_testing(); }

  fs::path dir_;
  fs::path file_;
};

TEST_F(FrameNonces, TheFileIsTheUsersAlone) {
  ASSERT_EQ(outcome(remember_frame_nonce(key_of(1), nonce_of(1))), "fresh");
  // Read only after a nonce was recorded, because the file is first made when a key is taken up,
  // not when the path is set.
  EXPECT_EQ(fs::status(file_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file_.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::file_size(file_), kNonceFileSize);
}

// What a frame's nonce is after a restart, for each state the file may be in.
// A memory that cannot be trusted takes no frame: fail safe.
TEST_F(FrameNonces, ARestartKeepsTheNoncesWithTheirKey) {
  const Key32 a = key_of(1), b = key_of(2);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> before;  // what happens before the restart
    Key32 after;                                  // the key after it
    std::string seen;                             // what nonce 1 is then: fresh, copy, or why it is refused
  };
  // Each case gets its own file, and nonce 1 is what is asked about after the restart. In the
  // retired case, recording under b rewrites the file for b and puts a's fingerprint on its
  // retired list, which is where a is then found.
  const Case cases[] = {
      {"the same key: a frame seen before is a copy", [&](const fs::path&) { (void)remember_frame_nonce(a, nonce_of(1)); },
       a, "copy"},
      {"no file yet: nothing was seen", [](const fs::path&) {}, a, "fresh"},
      {"another key came: a new memory for it",
       [&](const fs::path&) { (void)remember_frame_nonce(a, nonce_of(1)); }, b, "fresh"},
      {"the earlier key came back: its memory is gone, so none of its frames",
       [&](const fs::path&) {
         (void)remember_frame_nonce(a, nonce_of(1));
         (void)remember_frame_nonce(b, nonce_of(2));
       },
       a, "retired"},
      {"a file cut short",
       [&](const fs::path& f) {
         (void)remember_frame_nonce(a, nonce_of(1));
         // 100 bytes still hold the header's start, so it is the size check that turns this file
         // down.
         fs::resize_file(f, 100);
       },
       a, "unreadable"},
      {"a file of something else",
       [&](const fs::path& f) {
         fs::create_directories(f.parent_path());
         // Exactly the right size, so the check of the leading bytes has to refuse it.
         std::ofstream(f) << std::string(kNonceFileSize, 'x');
       },
       a, "unreadable"},
      {"a folder in the file's place", [&](const fs::path& f) { fs::create_directories(f); }, a,
       "unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir_ / c.what;
    const fs::path f = folder / "data" / "frame-nonces.bin";
    // Setting the path also drops the key and the nonces held in memory, so no case sees those of
    // the one before.
    set_frame_nonce_file_for_testing(f);
    c.before(f);
    restart();
    const auto seen = remember_frame_nonce(c.after, nonce_of(1));
    if (c.seen == "fresh" || c.seen == "copy") {
      EXPECT_EQ(outcome(seen), c.seen);
      // Whatever it was, a copy of the frame is refused from now on.
      EXPECT_EQ(outcome(remember_frame_nonce(c.after, nonce_of(1))), "copy");
      // The first restart tested what the earlier run left; this one tests that the record just
      // made reached the file as well.
      restart();
      EXPECT_EQ(outcome(remember_frame_nonce(c.after, nonce_of(1))), "copy") << "and after the next restart";
    } else {
      ASSERT_FALSE(seen);
      // Only the start is compared, since the reason after the colon differs between a short file,
      // a foreign one and a folder.
      const std::string expected = c.seen == "retired"
                                       ? "this session key carried frames before another key's, and the memory of "
                                         "them is gone (" + f.string() + ")"
                                       : "the memory of frames received (" + f.string() + ") could not be read: ";
      EXPECT_EQ(seen.error().substr(0, expected.size()), expected);
      // Nonce 9 was never used, so the refusal comes from the key's state and not from a match.
      EXPECT_FALSE(remember_frame_nonce(c.after, nonce_of(9))) << "no frame under the key is taken";
    }
  }
}

TEST_F(FrameNonces, AMemoryThatCannotBeWrittenTakesNoFrame) {
  const Key32 a = key_of(1);
  // Recorded while writes still work, so the file exists and is open, and the fault hits the write
  // of a single record instead of the file's creation.
  ASSERT_EQ(outcome(remember_frame_nonce(a, nonce_of(1))), "fresh");
  platform::set_write_fault_for_testing([](std::uint64_t) { return false; });
  const auto seen = remember_frame_nonce(a, nonce_of(2));
  ASSERT_FALSE(seen);
  EXPECT_NE(seen.error().find("could not be written: No space left on device"), std::string::npos) << seen.error();
  platform::set_write_fault_for_testing({});
  // The first failure is kept as the reason for this key and returned before any new write is
  // tried, so lifting the fault changes nothing until the store is reset.
  EXPECT_FALSE(remember_frame_nonce(a, nonce_of(3))) << "not for the rest of the run either";
}

// The memory holds the last 65,536 nonces: the oldest is forgotten first,
// and the first time that happens says so.
TEST_F(FrameNonces, TheOldestIsForgottenPastTheLastOnesAndALineSaysSo) {
  const Key32 a = key_of(1);
  testing::internal::CaptureStderr();
  // One more than the ring holds: nonces 1 to 65536 fill slots 0 to 65535, and 65537 goes to slot
  // 0 and pushes out nonce 1. The warning comes with nonce 65536, when the next slot returns to 0.
  for (std::uint32_t n = 1; n <= kRememberedFrameNonces + 1; ++n)
    ASSERT_EQ(outcome(remember_frame_nonce(a, nonce_of(n))), "fresh") << n;
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "⚠️ Upload frames under this session key passed 65536: the oldest are forgotten from now on, "
                     "and a copy of one of them would no longer be recognised\n");
  EXPECT_EQ(outcome(remember_frame_nonce(a, nonce_of(2))), "copy");
  restart();
  EXPECT_EQ(outcome(remember_frame_nonce(a, nonce_of(3))), "copy") << "the ring, read back";
  EXPECT_EQ(outcome(remember_frame_nonce(a, nonce_of(kRememberedFrameNonces + 1))), "copy");
  // Has to come last: being fresh, nonce 1 is recorded again in slot 1, which pushes out nonce 2.
  EXPECT_EQ(outcome(remember_frame_nonce(a, nonce_of(1))), "fresh") << "the oldest was forgotten";
}

}  // namespace
}  // namespace hl::transfer
