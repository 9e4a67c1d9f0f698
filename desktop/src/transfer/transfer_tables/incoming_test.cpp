#include "transfer/transfer_tables/incoming.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "transfer/transfer_tables/testing/tables.hpp"

namespace hl::transfer_tables {
namespace {

constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

class IncomingTable : public ::testing::Test {
 protected:
  void SetUp() override { clear_incoming_for_testing(); }
  void TearDown() override { clear_incoming_for_testing(); }

  static IncomingStream upload(const std::string& id, std::uint64_t size, std::uint64_t received = 0) {
    IncomingStream s;
    s.temp_path = "/nonexistent/" + id;
    s.total_size = size;
    s.rel_path = id;
    if (received > 0) add_received_range(s.received_ranges, 0, received);
    return s;
  }
};

// What the open uploads still have to receive is what counts, however much
// of each has arrived: one byte sent no longer frees a reservation.
TEST_F(IncomingTable, OpenUploadsMayStillHaveToReceiveAtMostTheLimitTogether) {
  struct Other {
    std::uint64_t size, received;
  };
  struct Case {
    const char* label;
    std::vector<Other> others;
    std::uint64_t size;
    PutIncoming expected;
  };
  const Case cases[] = {
      {"7 GiB waiting, 2 GiB more", {{7 * GiB, 0}}, 2 * GiB, PutIncoming::over_outstanding},
      {"7 GiB after one byte, 2 GiB more", {{7 * GiB, 1}}, 2 * GiB, PutIncoming::over_outstanding},
      {"two of 4 GiB after a byte each, 1 GiB more", {{4 * GiB, 1}, {4 * GiB, 1}}, GiB,
       PutIncoming::over_outstanding},
      {"7 GiB all but a byte arrived, 2 GiB more", {{7 * GiB, 7 * GiB - 1}}, 2 * GiB, PutIncoming::added},
      {"8 GiB - 10 waiting, 10 more", {{8 * GiB - 10, 0}}, 10, PutIncoming::added},
      {"8 GiB - 15 still to come, 15 more", {{8 * GiB - 10, 5}}, 15, PutIncoming::added},
      {"8 GiB - 15 still to come, 16 more", {{8 * GiB - 10, 5}}, 16, PutIncoming::over_outstanding},
      {"8 GiB waiting, an empty file", {{8 * GiB, 0}}, 0, PutIncoming::added},
      {"a lone upload of any size", {}, 100 * GiB, PutIncoming::added},
      {"beside one that has every byte", {{7 * GiB, 7 * GiB}}, 100 * GiB, PutIncoming::added},
      {"a second one over the limit by itself", {{1, 0}}, 9 * GiB, PutIncoming::over_outstanding},
  };
  const UploadLimits limits{.max_open = 1024, .max_outstanding = 8 * GiB};
  for (const Case& c : cases) {
    clear_incoming_for_testing();
    std::uint64_t waiting = 0;
    for (std::size_t i = 0; i < c.others.size(); ++i) {
      put_incoming("other-" + std::to_string(i), upload("other", c.others[i].size, c.others[i].received));
      waiting += c.others[i].size - c.others[i].received;
    }
    const PutOutcome put = put_incoming_if_absent("new", upload("new", c.size), limits);
    EXPECT_EQ(put.result, c.expected) << c.label;
    EXPECT_EQ(put.others_outstanding, waiting) << c.label;
    EXPECT_EQ(find_incoming("new").has_value(), c.expected == PutIncoming::added) << c.label;
  }
}

// Empty announcements hold no bytes but still take a place.
TEST_F(IncomingTable, AtMostTheLimitOfUploadsAreOpenAtOnce) {
  const UploadLimits limits{.max_open = 3, .max_outstanding = 8 * GiB};
  for (const char* id : {"a", "b", "c"})
    EXPECT_EQ(put_incoming_if_absent(id, upload(id, 0), limits).result, PutIncoming::added) << id;
  const PutOutcome full = put_incoming_if_absent("d", upload("d", 0), limits);
  EXPECT_EQ(full.result, PutIncoming::too_many_open);
  EXPECT_EQ(full.others_open, 3u);
  EXPECT_FALSE(find_incoming("d"));
  EXPECT_EQ(put_incoming_if_absent("a", upload("a", 0), limits).result, PutIncoming::present)
      << "a known upload is found, not counted again";
  (void)take_incoming("b");
  EXPECT_EQ(put_incoming_if_absent("d", upload("d", 0), limits).result, PutIncoming::added) << "a place freed";
}

// The parts of incoming files are the user's only, whatever the umask.
TEST(StreamTempDir, IsPrivateUnderAnyUmask) {
  const mode_t before = ::umask(002);
  std::error_code ec;
  std::filesystem::remove_all(stream_temp_dir(), ec);
  const std::filesystem::path dir = stream_temp_dir();
  ::umask(before);
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The history row's id arrives on the history's thread, which must not wait
// for an upload's step (a complete's copy can take minutes): it is set in the
// upload's turn, after the step that holds it, and at once when none does.
TEST_F(IncomingTable, TheHistoryIdIsSetInTheUploadsTurnWithoutWaitingForIt) {
  put_incoming("up-1", upload("up-1", 10));
  {
    const UploadTurn turn("up-1");
    set_incoming_history_id("up-1", "row-1");  // returns on this very thread, which holds the turn
    EXPECT_EQ(find_incoming("up-1")->history_id, std::nullopt) << "not within the step that holds the turn";
  }
  EXPECT_EQ(find_incoming("up-1")->history_id, "row-1") << "as the step gave its turn up";
  set_incoming_history_id("up-1", "row-2");
  EXPECT_EQ(find_incoming("up-1")->history_id, "row-2") << "nobody holds the turn";
  set_incoming_history_id("gone", "row-3");
  EXPECT_FALSE(find_incoming("gone"));
}

// A second complete of one upload gets no turn while the first holds it or
// waits for it; other steps and other uploads are not held back by that.
TEST_F(IncomingTable, OneCompleteOfAnUploadAtATime) {
  auto first = UploadTurn::for_complete("up-1");
  ASSERT_TRUE(first);
  EXPECT_FALSE(UploadTurn::for_complete("up-1"));
  EXPECT_TRUE(UploadTurn::for_complete("up-2"));
  first.reset();
  EXPECT_TRUE(UploadTurn::for_complete("up-1")) << "after the first";
}

}  // namespace
}  // namespace hl::transfer_tables
