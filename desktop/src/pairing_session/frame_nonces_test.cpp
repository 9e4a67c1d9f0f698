#include "pairing_session/frame_nonces.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pairing_session/testing/nonce_file_faults.hpp"
#include "platform/file_io.hpp"
#include "platform/testing/file_faults.hpp"

namespace hl::pairing_session {

namespace {
namespace fs = std::filesystem;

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

Nonce12 nonce_of(std::uint32_t n) {
  Nonce12 x{};
  x[0] = 0x70;
  for (int i = 0; i < 4; ++i) x[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return x;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The files set aside beside `f`.
std::vector<fs::path> set_aside(const fs::path& f) {
  std::vector<fs::path> out;
  if (!fs::exists(f.parent_path())) return out;
  for (const auto& e : fs::directory_iterator(f.parent_path()))
    if (e.path().filename().string().starts_with(f.filename().string() + ".unreadable-")) out.push_back(e.path());
  return out;
}

const std::string kWindow =
    "A frame captured before now could be taken once, only for bytes of an upload not yet received, from the "
    "phone's proven address";

class FrameNonces : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::path(std::getenv("HOME")) / "frame_nonces" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    file_ = dir_ / "data" / "frame-nonces.bin";
    read_frame_nonces_at_start(file_);
  }
  void TearDown() override {
    platform::set_write_fault_for_testing({});
    set_nonce_file_fault_for_testing({});
    read_frame_nonces_at_start(std::nullopt);
    fs::remove_all(dir_);
  }
  // The program stops and starts again: only the file is left.
  static void restart() { read_frame_nonces_at_start(frame_nonce_file()); }
  // What the start printed on standard error.
  static std::string restart_saying() {
    testing::internal::CaptureStderr();
    restart();
    return testing::internal::GetCapturedStderr();
  }

  fs::path dir_;
  fs::path file_;
};

TEST_F(FrameNonces, TheNoncesSeenAreKeptPerSessionKey) {
  Nonce12 n{};
  n[3] = 7;
  const Key32 other = [] {
    Key32 k = key_of(1);
    k[0] ^= 1;
    return k;
  }();
  EXPECT_EQ(remember_frame_nonce(key_of(1), n), FrameNonce::fresh);
  EXPECT_EQ(remember_frame_nonce(key_of(1), n), FrameNonce::copy);
  EXPECT_EQ(remember_frame_nonce(other, n), FrameNonce::fresh) << "a new session key starts afresh";
  EXPECT_EQ(remember_frame_nonce(key_of(1), n), FrameNonce::copy) << "the first key back (paired again) finds its own";
}

TEST_F(FrameNonces, TheFileIsTheUsersAlone) {
  ASSERT_EQ(outcome(remember_frame_nonce(key_of(1), nonce_of(1))), "fresh");
  EXPECT_EQ(fs::status(file_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file_.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::file_size(file_), kNonceHeaderSize + 2 * kNonceRecordSize) << "the header, the key, one nonce";
  ASSERT_EQ(outcome(remember_frame_nonce(key_of(1), nonce_of(2))), "fresh");
  EXPECT_EQ(fs::file_size(file_), kNonceHeaderSize + 3 * kNonceRecordSize) << "one record more a frame";
}

// The file's form is pinned: a program of another version reads it, or sets
// it aside. The header, key 1's record at place 0, then nonce 1's.
TEST_F(FrameNonces, TheFileKeepsItsForm) {
  ASSERT_EQ(outcome(remember_frame_nonce(key_of(1), nonce_of(1))), "fresh");
  std::string hex;
  for (unsigned char c : read_all(file_)) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  EXPECT_EQ(hex,
            "484c464e" "02000000" "10000000" "00000000"
            "923838c45150594873f0711d" "00" "4b" "f38e"
            "700000000100000000000000" "00" "4e" "dca2");
}

// A phone paired again has the same key (derived from the same two
// identities) and finds its memory: its frames go on, a copy of an earlier
// one is still refused, in memory and across a restart.
TEST_F(FrameNonces, APhonePairedAgainFindsItsKeysMemory) {
  const Key32 a = key_of(1), b = key_of(2);
  for (const bool restarts : {false, true}) {
    SCOPED_TRACE(restarts ? "a restart between each pairing" : "in one run");
    read_frame_nonces_at_start(dir_ / (restarts ? "r" : "m") / "frame-nonces.bin");
    const auto between = [&] {
      if (restarts) restart();
    };
    ASSERT_EQ(outcome(remember_frame_nonce(a, nonce_of(1))), "fresh") << "phone A uploads";
    between();
    ASSERT_EQ(outcome(remember_frame_nonce(b, nonce_of(2))), "fresh") << "phone B pairs and uploads";
    EXPECT_EQ(outcome(remember_frame_nonce(b, nonce_of(1))), "fresh") << "A's nonce is nothing to B's key";
    between();
    EXPECT_EQ(outcome(remember_frame_nonce(a, nonce_of(3))), "fresh") << "A pairs again and uploads";
    EXPECT_EQ(outcome(remember_frame_nonce(a, nonce_of(1))), "copy") << "a frame A sent before";
    EXPECT_EQ(outcome(remember_frame_nonce(a, nonce_of(2))), "fresh");
    restart();
    for (const auto& [key, n] :
         {std::pair{a, 1u}, std::pair{a, 2u}, std::pair{a, 3u}, std::pair{b, 1u}, std::pair{b, 2u}})
      EXPECT_EQ(outcome(remember_frame_nonce(key, nonce_of(n))), "copy") << n;
  }
}

// Past the last 8 keys the oldest key's memory goes, with a line; that key
// coming back starts anew and is never refused.
TEST_F(FrameNonces, TheKeyUnusedTheLongestIsLetGoAndStartsAnewWhenItComesBack) {
  for (std::uint8_t k = 1; k <= kRememberedKeys; ++k)
    ASSERT_EQ(outcome(remember_frame_nonce(key_of(k), nonce_of(k))), "fresh");
  ASSERT_EQ(outcome(remember_frame_nonce(key_of(1), nonce_of(100))), "fresh")
      << "key 1 used again: key 2 is the oldest";
  testing::internal::CaptureStderr();
  ASSERT_EQ(outcome(remember_frame_nonce(key_of(9), nonce_of(9))), "fresh");
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("⚠️ The memory of upload frames of the session key unused the longest is let go: 8 keys' "
                      "memories are kept, and another key came."),
            std::string::npos)
      << said;
  restart();
  EXPECT_EQ(outcome(remember_frame_nonce(key_of(1), nonce_of(1))), "copy");
  EXPECT_EQ(outcome(remember_frame_nonce(key_of(3), nonce_of(3))), "copy");
  EXPECT_EQ(outcome(remember_frame_nonce(key_of(9), nonce_of(9))), "copy");
  EXPECT_EQ(outcome(remember_frame_nonce(key_of(2), nonce_of(2))), "fresh") << "key 2's memory was let go";
  EXPECT_EQ(outcome(remember_frame_nonce(key_of(2), nonce_of(2))), "copy");
}

// What the memory is after a restart, for files it can read.
TEST_F(FrameNonces, ARestartKeepsTheNoncesWithTheirKey) {
  const Key32 a = key_of(1), b = key_of(2);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> before;  // what happens before the restart
    std::string seen;                             // what nonce 1 under key a is then
  };
  const Case cases[] = {
      {"a frame seen before is a copy", [&](const fs::path&) { (void)remember_frame_nonce(a, nonce_of(1)); }, "copy"},
      {"no file yet: nothing was seen", [](const fs::path&) {}, "fresh"},
      {"another key's frame", [&](const fs::path&) { (void)remember_frame_nonce(b, nonce_of(1)); }, "fresh"},
      // A record the system never finished (a power cut): the frame it was
      // for never counted.
      {"a last record cut short",
       [&](const fs::path& f) {
         (void)remember_frame_nonce(a, nonce_of(2));
         (void)remember_frame_nonce(a, nonce_of(1));
         fs::resize_file(f, fs::file_size(f) - 5);
       },
       "fresh"},
      {"records of zeros at the end",
       [&](const fs::path& f) {
         (void)remember_frame_nonce(a, nonce_of(1));
         fs::resize_file(f, fs::file_size(f) + 3 * kNonceRecordSize);
       },
       "copy"},
      {"the file the last version wrote",
       [&](const fs::path& f) {
         // Version 1: the key's 16-byte fingerprint, the next slot, no
         // retired keys, and nonce 1 in slot 0.
         std::string v1(288 + 12 * kRememberedFrameNonces, '\0');
         v1.replace(0, 8, std::string("HLFN\1\0\0\0", 8));
         const auto mark = fingerprint_of(a);
         v1.replace(8, mark->size(), reinterpret_cast<const char*>(mark->data()), mark->size());
         // The first 12 of the 16 bytes are this version's fingerprint;
         // the last 4 are what the longer derivation adds.
         v1.replace(20, 4, "\x11\x22\x33\x44");
         v1[24] = 1;
         const Nonce12 n = nonce_of(1);
         v1.replace(288, 12, reinterpret_cast<const char*>(n.data()), 12);
         write_all(f, v1);
       },
       "copy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path f = dir_ / c.what / "data" / "frame-nonces.bin";
    read_frame_nonces_at_start(f);
    c.before(f);
    EXPECT_EQ(restart_saying(), "") << "nothing was lost";
    EXPECT_EQ(outcome(remember_frame_nonce(a, nonce_of(1))), c.seen);
    // Whatever it was, a copy of the frame is refused from now on.
    EXPECT_EQ(outcome(remember_frame_nonce(a, nonce_of(1))), "copy");
    EXPECT_EQ(outcome(remember_frame_nonce(a, nonce_of(7))), "fresh");
    restart();
    EXPECT_EQ(outcome(remember_frame_nonce(a, nonce_of(1))), "copy") << "and after the next restart";
    EXPECT_EQ(outcome(remember_frame_nonce(a, nonce_of(7))), "copy");
    EXPECT_TRUE(set_aside(f).empty());
  }
}

// A memory the program cannot use is set aside, the start says so and what
// it means, and a new memory starts: uploads go on.
TEST_F(FrameNonces, ADamagedMemoryIsSetAsideAndUploadsGoOn) {
  const Key32 a = key_of(1);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    std::string why;  // as the start line gives it
  };
  const auto flip_at = [](std::uintmax_t at) {
    return [at](const fs::path& f) {
      std::string bytes = read_all(f);
      bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
      write_all(f, bytes);
    };
  };
  const Case cases[] = {
      {"empty", [](const fs::path& f) { write_all(f, ""); }, "it is empty"},
      {"cut short inside its header", [](const fs::path& f) { fs::resize_file(f, 10); },
       "it is cut short inside its header"},
      {"another magic", flip_at(1), "it does not begin as a memory of frame nonces does"},
      {"an unknown version", flip_at(4), "it is of a version this program does not read (88)"},
      {"a record that does not check", flip_at(kNonceHeaderSize + kNonceRecordSize + 3), "record 1 does not check"},
      {"a key place out of range",
       [](const fs::path& f) {
         std::string bytes = read_all(f);
         auto* r = reinterpret_cast<std::uint8_t*>(bytes.data() + kNonceHeaderSize + kNonceRecordSize);
         r[12] = 200;
         const std::uint16_t check = check_of_record(r);
         r[14] = static_cast<std::uint8_t>(check);
         r[15] = static_cast<std::uint8_t>(check >> 8);
         write_all(f, bytes);
       },
       "record 1 names a key place out of range"},
      {"counts of the last version out of range",
       [](const fs::path& f) {
         std::string v1(288 + 12 * kRememberedFrameNonces, '\0');
         v1.replace(0, 8, std::string("HLFN\1\0\0\0", 8));
         v1[27] = 1;  // the next slot, far past the ring
         write_all(f, v1);
       },
       "its counts are out of range"},
      {"junk", [](const fs::path& f) { write_all(f, std::string(1000, 'x')); },
       "it does not begin as a memory of frame nonces does"},
      {"a folder in its place",
       [](const fs::path& f) {
         fs::remove(f);
         fs::create_directories(f / "inside");
       },
       "a folder is in its place"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path f = dir_ / c.what / "data" / "frame-nonces.bin";
    read_frame_nonces_at_start(f);
    ASSERT_EQ(outcome(remember_frame_nonce(a, nonce_of(1))), "fresh");
    ASSERT_EQ(outcome(remember_frame_nonce(a, nonce_of(2))), "fresh");
    c.damage(f);
    const std::string damaged = fs::is_directory(f) ? "" : read_all(f);
    const std::string said = restart_saying();
    const auto aside = set_aside(f);
    ASSERT_EQ(aside.size(), 1u) << said;
    EXPECT_EQ(said, "⚠️ The memory of upload frames received (" + f.string() + ") could not be read (" + c.why +
                        "); it is kept as " + aside[0].string() + ", and a new one starts. " + kWindow + "\n");
    if (!fs::is_directory(aside[0])) {
      EXPECT_EQ(read_all(aside[0]), damaged) << "kept as it was";
    }
    // The memory starts anew: what it held is gone, and uploads go on.
    EXPECT_EQ(outcome(remember_frame_nonce(a, nonce_of(1))), "fresh");
    EXPECT_EQ(outcome(remember_frame_nonce(a, nonce_of(3))), "fresh");
    EXPECT_EQ(restart_saying(), "") << "the new memory reads";
    EXPECT_EQ(outcome(remember_frame_nonce(a, nonce_of(1))), "copy");
    EXPECT_EQ(outcome(remember_frame_nonce(a, nonce_of(3))), "copy");
    EXPECT_EQ(set_aside(f).size(), 1u);
  }
}

// The frames of an ordinary run after a restart, under two keys.
struct Frame {
  std::uint8_t key;
  std::uint32_t nonce;
};
const Frame kRun[] = {{1, 1}, {1, 2}, {2, 3}, {2, 4}, {1, 5}, {1, 6}};

// The memory started with its file at `f`, and one frame taken into it.
void first_frame(const fs::path& f) {
  read_frame_nonces_at_start(f);
  ASSERT_EQ(outcome(remember_frame_nonce(key_of(1), nonce_of(100))), "fresh");
}

// The steps of the file a run takes: a file with a frame, the restart, then
// the frames of kRun.
std::uint64_t steps_of_a_run(const fs::path& f) {
  first_frame(f);
  std::uint64_t steps = 0;
  set_nonce_file_fault_for_testing([&](std::uint64_t n, NonceFileStep) {
    steps = n;
    return std::optional<std::string>();
  });
  read_frame_nonces_at_start(f);  // the restart
  for (const Frame& fr : kRun) EXPECT_EQ(outcome(remember_frame_nonce(key_of(fr.key), nonce_of(fr.nonce))), "fresh");
  set_nonce_file_fault_for_testing({});
  return steps;
}

// Fault injection by count: the Nth step of the file fails once, for every
// N. The frame at that step is refused with the reason (the phone tries it
// again at once, and that try is taken); no other frame is, and after a
// restart every frame taken is a copy.
TEST_F(FrameNonces, AFailureOfTheFileAtAnyStepRefusesOneFrameAndPasses) {
  struct Fault {
    const char* what;
    std::string error;  // the system's text
    bool midway;        // a write that fails midway (half of it written), not a step that fails before it begins
  };
  const Fault faults[] = {
      {"out of descriptors", "Too many open files (os error 24)", false},
      {"a disk that fills and is freed", "No space left on device (os error 28)", true},
  };
  const std::uint64_t steps = steps_of_a_run(dir_ / "count" / "frame-nonces.bin");
  ASSERT_GE(steps, 8u) << "a read, an open, a key and nonces";

  for (const Fault& fault : faults) {
    for (std::uint64_t n = 1; n <= steps; ++n) {
      SCOPED_TRACE(std::string(fault.what) + ", step " + std::to_string(n));
      const fs::path f = dir_ / (std::string(fault.midway ? "w" : "s") + std::to_string(n)) / "frame-nonces.bin";
      first_frame(f);
      if (fault.midway) {
        // The write of step n, if it writes, stops halfway.
        set_nonce_file_fault_for_testing([&](std::uint64_t step, NonceFileStep) {
          if (step == n) platform::set_write_fault_for_testing([](std::uint64_t) { return false; });
          else platform::set_write_fault_for_testing({});
          return std::optional<std::string>();
        });
      } else {
        set_nonce_file_fault_for_testing([&](std::uint64_t step, NonceFileStep) {
          return step == n ? std::optional<std::string>(fault.error) : std::nullopt;
        });
      }
      testing::internal::CaptureStderr();
      restart();
      int refused = 0;
      for (const Frame& fr : kRun) {
        auto seen = remember_frame_nonce(key_of(fr.key), nonce_of(fr.nonce));
        if (!seen) {
          ++refused;
          EXPECT_TRUE(
              seen.error().starts_with("the memory of upload frames received (" + f.string() + ") could not be "))
              << seen.error();
          EXPECT_NE(seen.error().find(fault.error), std::string::npos) << seen.error();
          EXPECT_TRUE(seen.error().ends_with(": this frame is refused, and the phone's next try tries the file again"))
              << seen.error();
          platform::set_write_fault_for_testing({});
          seen = remember_frame_nonce(key_of(fr.key), nonce_of(fr.nonce));  // the phone's next try
        }
        EXPECT_EQ(outcome(seen), "fresh") << fr.nonce;
      }
      const std::string said = testing::internal::GetCapturedStderr();
      set_nonce_file_fault_for_testing({});
      platform::set_write_fault_for_testing({});
      if (!fault.midway) {
        // The start's read failing refuses nothing: the first frame reads
        // again; nor does a failed open, for the file is then written whole.
        EXPECT_LE(refused, 1);
        if (n == 1) {
          EXPECT_EQ(said, "⚠️ The memory of upload frames received (" + f.string() + ") could not be read (" +
                              fault.error + "); it is read again at the first upload frame\n");
        }
      } else {
        EXPECT_LE(refused, 1);
      }
      EXPECT_EQ(said.find("frames are taken with the memory this run holds"), std::string::npos) << said;
      EXPECT_TRUE(set_aside(f).empty()) << "nothing was damaged";
      EXPECT_EQ(restart_saying(), "");
      EXPECT_EQ(outcome(remember_frame_nonce(key_of(1), nonce_of(100))), "copy");
      for (const Frame& fr : kRun)
        EXPECT_EQ(outcome(remember_frame_nonce(key_of(fr.key), nonce_of(fr.nonce))), "copy") << fr.nonce;
    }
  }
}

// A file that stays out of reach (a read-only mount, a disk that stays full):
// one frame waits, then the memory this run holds takes the frames and says
// what that means; once the file can be written again it holds them all.
TEST_F(FrameNonces, AFileOutOfReachLetsUploadsGoOnAndIsWrittenOnceItCanBe) {
  const Key32 a = key_of(1);
  for (const std::string error : {"Read-only file system (os error 30)", "No space left on device (os error 28)"}) {
    SCOPED_TRACE(error);
    const fs::path f = dir_ / error.substr(0, 4) / "frame-nonces.bin";
    read_frame_nonces_at_start(f);
    ASSERT_EQ(outcome(remember_frame_nonce(a, nonce_of(1))), "fresh");
    restart();
    // It was read at the start; opening it to write, or writing it whole, fails.
    set_nonce_file_fault_for_testing([&](std::uint64_t, NonceFileStep) { return std::optional<std::string>(error); });
    const auto first = remember_frame_nonce(a, nonce_of(2));
    EXPECT_EQ(outcome(first), "refused: the memory of upload frames received (" + f.string() +
                                  ") could not be written (" + error +
                                  "): this frame is refused, and the phone's next try tries the file again");
    testing::internal::CaptureStderr();
    EXPECT_EQ(outcome(remember_frame_nonce(a, nonce_of(2))), "fresh") << "the phone's next try is taken";
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "⚠️ The memory of upload frames received (" + f.string() + ") could not be written (" + error +
            ") again: frames are taken with the memory this run holds, and the file is tried again every 32 "
            "frames. Until it is written, a restart forgets the frames taken since, and one of them, captured, "
            "could be taken once, only for bytes of an upload not yet received, from the phone's proven address\n");
    EXPECT_EQ(outcome(remember_frame_nonce(a, nonce_of(1))), "copy") << "the memory still refuses copies";
    std::uint32_t n = 3;
    for (; n < 3 + 40; ++n) ASSERT_EQ(outcome(remember_frame_nonce(a, nonce_of(n))), "fresh") << n;
    // The file can be written again.
    set_nonce_file_fault_for_testing({});
    testing::internal::CaptureStdout();
    for (std::uint32_t last = n + 32; n < last; ++n)
      ASSERT_EQ(outcome(remember_frame_nonce(a, nonce_of(n))), "fresh") << n;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "✅ The memory of upload frames received is kept in " + f.string() + " again\n");
    restart();
    for (std::uint32_t m = 1; m < n; ++m) ASSERT_EQ(outcome(remember_frame_nonce(a, nonce_of(m))), "copy") << m;
  }
}

// A damaged file that cannot even be set aside (the rename refused, as on a
// read-only mount): one frame waits, then uploads go on with the memory this
// run holds, and once the rename works the file is set aside and the memory
// written.
TEST_F(FrameNonces, ADamagedFileThatCannotBeSetAsideLetsUploadsGoOn) {
  const Key32 a = key_of(1);
  write_all(file_, "junk");
  set_nonce_file_fault_for_testing([](std::uint64_t, NonceFileStep what) {
    return what == NonceFileStep::read ? std::nullopt
                                       : std::optional<std::string>("Read-only file system (os error 30)");
  });
  EXPECT_EQ(restart_saying(), "⚠️ The memory of upload frames received (" + file_.string() +
                                  ") could not be read (it is cut short inside its header) nor set aside; it is read "
                                  "again at the first upload frame\n");
  EXPECT_EQ(outcome(remember_frame_nonce(a, nonce_of(1))),
            "refused: the memory of upload frames received (" + file_.string() +
                ") could not be read (it is cut short inside its header) nor set aside: this frame "
                "is refused, and the phone's next try tries the file again");
  std::uint32_t n = 1;
  for (; n <= 40; ++n) ASSERT_EQ(outcome(remember_frame_nonce(a, nonce_of(n))), "fresh") << n;
  EXPECT_EQ(read_all(file_), "junk");
  set_nonce_file_fault_for_testing({});
  for (std::uint32_t last = n + 32; n < last; ++n)
    ASSERT_EQ(outcome(remember_frame_nonce(a, nonce_of(n))), "fresh") << n;
  ASSERT_EQ(set_aside(file_).size(), 1u);
  EXPECT_EQ(read_all(set_aside(file_)[0]), "junk");
  restart();
  for (std::uint32_t m = 1; m < n; ++m) ASSERT_EQ(outcome(remember_frame_nonce(a, nonce_of(m))), "copy") << m;
}

// The memory wraps past its last nonces and is written anew as the file
// grows: the file stays bounded, and a restart reads the memory it holds.
TEST_F(FrameNonces, TheOldestIsForgottenPastTheLastOnesAndALineSaysSo) {
  const Key32 a = key_of(1);
  testing::internal::CaptureStderr();
  for (std::uint32_t n = 1; n <= kRememberedFrameNonces + 1; ++n)
    ASSERT_EQ(outcome(remember_frame_nonce(a, nonce_of(n))), "fresh") << n;
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "⚠️ Upload frames under this session key passed 65536: the oldest are forgotten from now on, "
                     "and a copy of one of them would no longer be recognised\n");
  EXPECT_EQ(outcome(remember_frame_nonce(a, nonce_of(2))), "copy");
  restart();
  EXPECT_EQ(outcome(remember_frame_nonce(a, nonce_of(3))), "copy") << "the ring, read back";
  EXPECT_EQ(outcome(remember_frame_nonce(a, nonce_of(kRememberedFrameNonces + 1))), "copy");
  EXPECT_EQ(outcome(remember_frame_nonce(a, nonce_of(1))), "fresh") << "the oldest was forgotten";
  // Another memory's worth of frames: the file is written anew, not grown.
  const std::uint32_t last = 2 * kRememberedFrameNonces + 10;
  for (std::uint32_t n = kRememberedFrameNonces + 2; n <= last; ++n)
    ASSERT_EQ(outcome(remember_frame_nonce(a, nonce_of(n))), "fresh") << n;
  EXPECT_LE(fs::file_size(file_), kNonceHeaderSize + kNonceRecordSize * (2 * kRememberedFrameNonces + 2));
  restart();
  EXPECT_EQ(outcome(remember_frame_nonce(a, nonce_of(last - kRememberedFrameNonces + 1))), "copy");
  EXPECT_EQ(outcome(remember_frame_nonce(a, nonce_of(last))), "copy");
  EXPECT_EQ(outcome(remember_frame_nonce(a, nonce_of(last - kRememberedFrameNonces - 5))), "fresh");
}

// A program killed (SIGKILL) while it writes frames leaves a memory that
// reads: every frame it took is a copy after the restart.
TEST_F(FrameNonces, AKillInTheMiddleOfWritesLeavesAMemoryThatReads) {
  const Key32 a = key_of(1);
  ASSERT_EQ(outcome(remember_frame_nonce(a, nonce_of(1))), "fresh");
  const fs::path taken = dir_ / "taken";  // the child's count of frames taken, one byte a frame
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::ofstream count(taken, std::ios::binary);
    for (std::uint32_t n = 2;; ++n) {
      if (!remember_frame_nonce(a, nonce_of(n))) ::_exit(3);
      count.put('x').flush();
    }
  }
  // Killed once it has taken thousands, in the middle of taking more.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((!fs::exists(taken) || fs::file_size(taken) < 5000) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  const auto frames = static_cast<std::uint32_t>(fs::file_size(taken));
  ASSERT_GE(frames, 5000u);
  EXPECT_EQ(restart_saying(), "");
  for (std::uint32_t n = 1; n <= frames + 1; ++n)
    ASSERT_EQ(outcome(remember_frame_nonce(a, nonce_of(n))), "copy") << n << " of " << frames;
  EXPECT_TRUE(set_aside(file_).empty());
}

}  // namespace
}  // namespace hl::pairing_session
