/*
 * Feeds FrameReader and AuthLineReader hand-made or recorded bytes and compares what comes out
 * with known frames and lines. The same input goes in whole, in two pieces and byte by byte, as a
 * socket may split it anywhere. A frame here is a 13-byte header, with its type in byte 0 and a
 * big-endian length in bytes 9 to 12, followed by the payload. Payload bytes reach the reader
 * either through feed or by writing into payload_space and then calling commit.
 */
#include "mirror/frames.hpp"

#include <gtest/gtest.h>

#include "mirror/testing/test_support.hpp"

namespace hl::mirror {
namespace {

using testing::load_mirror_vectors;

// Everything the reader makes of `stream` fed in the given pieces.
std::vector<std::pair<std::uint8_t, Bytes>> read_all(ByteView stream, const std::vector<std::size_t>& cuts) {
  // One reader serves all the pieces, since its state must carry over a cut. The cuts must ascend
  // and lie inside the stream: {3} gives bytes 0 to 2, then the rest.
  FrameReader reader;
  std::vector<std::pair<std::uint8_t, Bytes>> out;
  std::size_t at = 0;
  auto feed_piece = [&](ByteView piece) {
    while (!piece.empty()) {
      auto step = reader.feed(piece);
      EXPECT_FALSE(step.desync);
      if (step.frame) out.emplace_back(step.frame->type, std::move(step.frame->payload));
      // A step may take no bytes only if it hands out a frame; this progress is what lets the loop
      // end.
      EXPECT_TRUE(step.used > 0 || step.frame);
      piece = piece.subspan(step.used);
    }
  };
  for (std::size_t cut : cuts) {
    feed_piece(stream.subspan(at, cut - at));
    at = cut;
  }
  feed_piece(stream.subspan(at));
  EXPECT_TRUE(reader.at_boundary());
  return out;
}

TEST(MirrorFrames, PhoneVectorsReadTheSameInEverySplit) {
  const auto v = load_mirror_vectors();
  ASSERT_EQ(v.frames.size(), 8u) << "tests/vectors/mirror_vectors.json is missing or changed";
  EXPECT_EQ(read_all(v.stream, {}), v.frames);
  // Both pieces hold at least one byte, and a failure names the cut.
  for (std::size_t cut = 1; cut < v.stream.size(); ++cut) ASSERT_EQ(read_all(v.stream, {cut}), v.frames) << cut;
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < v.stream.size(); ++i) every.push_back(i);
  EXPECT_EQ(read_all(v.stream, every), v.frames) << "one byte at a time";
}

TEST(MirrorFrames, PayloadsReadStraightIntoTheirBuffer) {
  const auto v = load_mirror_vectors();
  ASSERT_FALSE(v.frames.empty());
  // The second vector frame is a video frame: its header first, then the
  // payload in two direct writes.
  const Bytes& payload = v.frames[1].second;
  // The first frame's header is borrowed and its type and length overwritten. The length goes into
  // the last byte alone, so the payload must stay under 256 bytes.
  Bytes header(v.stream.begin(), v.stream.begin() + 13);
  header[0] = 1;
  header[9] = 0, header[10] = 0, header[11] = 0, header[12] = static_cast<std::uint8_t>(payload.size());
  FrameReader reader;
  // Without a header there is no payload to make room for.
  EXPECT_TRUE(reader.payload_space().empty());
  auto step = reader.feed(header);
  EXPECT_EQ(step.used, 13u);
  EXPECT_EQ(reader.payload_left(), payload.size());
  auto space = reader.payload_space();
  ASSERT_EQ(space.size(), payload.size());
  std::copy(payload.begin(), payload.begin() + 5, space.begin());
  EXPECT_FALSE(reader.commit(5).frame);
  // The room is asked for again because commit moved the write position: the new span starts at
  // the sixth byte.
  space = reader.payload_space();
  std::copy(payload.begin() + 5, payload.end(), space.begin());
  auto done = reader.commit(space.size());
  ASSERT_TRUE(done.frame);
  EXPECT_EQ(done.frame->payload, payload);
  EXPECT_TRUE(reader.at_boundary());
}

TEST(MirrorFrames, LengthLimit) {
  auto header = [](std::uint32_t length) {
    Bytes h(13, 0xee);  // the eight unread bytes hold anything
    h[0] = 7;
    h[9] = static_cast<std::uint8_t>(length >> 24);
    h[10] = static_cast<std::uint8_t>(length >> 16);
    h[11] = static_cast<std::uint8_t>(length >> 8);
    h[12] = static_cast<std::uint8_t>(length);
    return h;
  };
  // The limit itself is allowed. Type 7 goes through too, as the reader leaves judging types to
  // its caller.
  FrameReader at_limit;
  auto ok = at_limit.feed(header(16'000'000));
  EXPECT_FALSE(ok.desync);
  EXPECT_EQ(at_limit.payload_left(), 16'000'000u);

  FrameReader over;
  auto bad = over.feed(header(16'000'001));
  ASSERT_TRUE(bad.desync);
  EXPECT_EQ(bad.desync->type, 7);
  EXPECT_EQ(bad.desync->length, 16'000'001u);
  // A desync is final: even a valid header for one byte is left untouched.
  EXPECT_EQ(over.feed(header(1)).used, 0u) << "nothing is read after a desync";
}

TEST(MirrorFrames, APayloadGrowsWithItsBytesNotWithItsAnnouncement) {
  // 16,000,000 bytes announced: the room offered stays within twice what has
  // arrived (or the first room), through direct reads and fed pieces alike.
  Bytes header(13, 0);
  header[0] = 1, header[10] = 0xf4, header[11] = 0x24;  // 16,000,000
  Bytes payload(16'000'000);
  // The shifted part changes every 8192 bytes (byte 0 is 0, byte 8192 is 1), so a block copied to
  // its neighbour's place shows in the final comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + (i >> 13));
  FrameReader reader;
  ASSERT_EQ(reader.feed(header).used, 13u);
  std::size_t arrived = 0;
  std::optional<Frame> frame;
  for (int round = 0; !frame; ++round) {
    auto space = reader.payload_space();
    // With 1,000,000 bytes in, for example, at most 1,000,000 more may be offered.
    ASSERT_LE(arrived + space.size(), std::max(kFirstPayloadRoom, 2 * arrived)) << "after " << arrived << " bytes";
    // Even rounds write directly and odd rounds feed, so the buffer has to grow correctly when the
    // two are mixed.
    if (round % 2 == 0) {
      const std::size_t n = std::min<std::size_t>(space.size(), 300'000);
      std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(arrived), n, space.begin());
      arrived += n;
      frame = std::move(reader.commit(n).frame);
    } else {
      const std::size_t n = std::min<std::size_t>(payload.size() - arrived, 100'000);
      auto step = reader.feed(ByteView(payload).subspan(arrived, n));
      // The whole piece must be taken, even if it is larger than the room offered just before.
      ASSERT_EQ(step.used, n);
      arrived += n;
      frame = std::move(step.frame);
    }
  }
  EXPECT_EQ(arrived, payload.size());
  EXPECT_TRUE(frame->payload == payload);
}

TEST(MirrorAuthLine, LimitAndWhatIsLeftForTheFrames) {
  struct Case {
    std::string name;
    std::string input;
    AuthLineReader::State state;
    // Bytes taken, the line feed included; what follows belongs to the frames. In the first case
    // that is 7 for the object, 1 for the carriage return and 1 for the line feed.
    std::size_t used;
    std::string line;
  };
  const std::string max(8192, 'x');
  const std::vector<Case> cases = {
      {"line then frame bytes", "{\"a\":1}\r\n\x01\x02", AuthLineReader::State::complete, 9, "{\"a\":1}\r"},
      {"8192 bytes and a line feed", max + "\n", AuthLineReader::State::complete, 8193, max},
      {"an 8193rd byte", max + "y", AuthLineReader::State::too_long, 8193, max + "y"},
      {"no line feed yet", "{\"a\"", AuthLineReader::State::reading, 4, "{\"a\""},
      {"empty line", "\n", AuthLineReader::State::complete, 1, ""},
  };
  for (const auto& c : cases) {
    AuthLineReader whole;
    EXPECT_EQ(whole.feed(as_bytes(c.input)), c.used) << c.name;
    EXPECT_EQ(whole.state(), c.state) << c.name;
    EXPECT_EQ(whole.line(), c.line) << c.name;
    // Byte by byte, the same.
    AuthLineReader bytes;
    std::size_t used = 0;
    for (char ch : c.input) {
      // A finished reader gets no more bytes, just as the ingest stops feeding it.
      if (bytes.state() != AuthLineReader::State::reading) break;
      used += bytes.feed(as_bytes(std::string_view(&ch, 1)));
    }
    EXPECT_EQ(used, c.used) << c.name;
    EXPECT_EQ(bytes.line(), c.line) << c.name;
  }
}

}  // namespace
}  // namespace hl::mirror
