/*
 * Checks header decoding, frame reading and sealing against known bytes. phone_frame builds a
 * frame without seal_frame, and parse runs such frames through a FrameReader, opening each at a
 * running file offset and gathering the outcome in a Seen that the tests compare. The frames share
 * the key from test_key, so the tests vary only the chunk, the offset, the nonce and where the
 * stream is split.
 */
#include "transfer/data_port/wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/crypto.hpp"

namespace hl::data_port {
namespace {

Key32 test_key() {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
  return k;
}

// Steps by 7 modulo 256, so the values repeat only after 256 bytes and a run copied to the wrong
// place shows up. Seed 1 starts 1, 8, 15.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// The frame a phone sends: ct_len, nonce, the chunk sealed at its offset.
Bytes phone_frame(const Bytes& chunk, std::uint64_t offset, std::uint8_t nonce_seed) {
  Nonce12 nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(nonce_seed + i);
  // Sealed and laid out by hand here, so that comparing with seal_frame's output sets two separate
  // paths against each other.
  Bytes sealed = *gcm_seal(test_key(), nonce, chunk_aad(offset), chunk);
  Bytes out(4);
  const auto len = static_cast<std::uint32_t>(sealed.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(len >> (8 * i));
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

TEST(TransferHeader, DecodesIdOffsetAndLength) {
  std::array<std::uint8_t, kTransferHeaderSize> b{};
  const std::string uuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  std::copy(uuid.begin(), uuid.end(), b.begin());
  b[36] = 0x01;  // offset 0x0807060504030201
  for (int i = 0; i < 8; ++i) b[36 + i] = static_cast<std::uint8_t>(i + 1);
  b[44] = 0x00;
  b[45] = 0x00;
  // The third byte of the little-endian length: 0x50 << 16 is 5,242,880.
  b[46] = 0x50;  // length 5 MiB
  const TransferHeader h = decode_transfer_header(b);
  EXPECT_EQ(h.transfer_id, uuid);
  EXPECT_EQ(transfer_tables::value(h.offset), 0x0807060504030201u);
  EXPECT_EQ(transfer_tables::value(h.length), 5u << 20);
}

TEST(TransferHeader, IdsArePaddedTrimmedAndReadLossily) {
  // Each left side fills the id field exactly. A byte that is not UTF-8 and a sequence cut off by
  // the field's end both read as one U+FFFD, which is ef bf bd in UTF-8.
  const std::pair<std::string, std::string> rows[] = {
      {"short-id" + std::string(28, ' '), "short-id"},
      {"  centred  " + std::string(25, ' '), "centred"},
      {"Case-Kept" + std::string(27, '\t'), "Case-Kept"},
      {std::string("bad\xff") + std::string(32, ' '), "bad\xef\xbf\xbd"},
      {std::string(36, ' '), ""},
      {std::string(34, 'x') + "\xe2\x82", std::string(34, 'x') + "\xef\xbf\xbd"},  // cut sequence at the end
  };
  for (const auto& [field, id] : rows) {
    ASSERT_EQ(field.size(), kTransferIdField);
    std::array<std::uint8_t, kTransferHeaderSize> b{};
    std::copy(field.begin(), field.end(), b.begin());
    EXPECT_EQ(decode_transfer_header(b).transfer_id, id);
  }
  const auto round = decode_transfer_header(
      encode_transfer_header({"abc", transfer_tables::ByteOffset{7}, transfer_tables::ByteLength{9}}));
  EXPECT_EQ(round.transfer_id, "abc");
  EXPECT_EQ(value(round.offset), 7u);
  EXPECT_EQ(value(round.length), 9u);
}

TEST(HeaderReader, AnySplitGivesTheSameHeader) {
  const auto bytes = encode_transfer_header({"id-1", transfer_tables::ByteOffset{1u << 20}, transfer_tables::ByteLength{33}});
  // Both ends are included: at 0 the first feed gets nothing, and at 52 the second one does.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    HeaderReader r;
    EXPECT_EQ(r.feed(ByteView(bytes).first(cut)), cut);
    EXPECT_EQ(r.done(), cut == bytes.size());
    EXPECT_EQ(r.feed(ByteView(bytes).subspan(cut)), bytes.size() - cut);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.header().transfer_id, "id-1");
    EXPECT_EQ(value(r.header().offset), 1u << 20);
    EXPECT_EQ(r.feed(ByteView(bytes)), 0u) << "a finished header takes nothing more";
  }
}

struct Seen {
  std::vector<Bytes> chunks;
  std::vector<std::uint32_t> bad_lengths;
  bool in_length_field_at_end = false;
};

// Parses the stream fed in the given pieces, opening each frame in place.
Seen parse(const std::vector<ByteView>& pieces, std::uint64_t offset) {
  // Stops at the first frame that does not open or the first bad length, keeping what was gathered
  // so far; callers see such a stop as missing chunks.
  Seen seen;
  data_port::FrameReader reader;
  std::uint64_t at = offset;
  for (ByteView piece : pieces) {
    while (!piece.empty()) {
      // A piece can hold several frames or a part of one, so what feed did not take goes round
      // again, while the reader keeps its state between pieces.
      auto [n, event] = reader.feed(piece);
      piece = piece.subspan(n);
      if (event == FrameReader::Event::frame) {
        const Nonce12 nonce = reader.nonce();
        auto sealed = reader.sealed();
        auto plain = sealed.first(sealed.size() - kTagSize);
        if (!gcm_open_into(test_key(), nonce, chunk_aad(at), sealed, plain)) return seen;
        // Copied out before take_buffer, as plain points into the buffer that is handed over.
        seen.chunks.emplace_back(plain.begin(), plain.end());
        at += plain.size();
        // Starts the next frame as well, and with an empty buffer, so each frame goes through the
        // growth from nothing.
        Bytes old = reader.take_buffer({});
        EXPECT_GE(old.size(), 12u);
      } else if (event == FrameReader::Event::bad_length) {
        seen.bad_lengths.push_back(reader.ct_len());
        return seen;
      }
    }
  }
  seen.in_length_field_at_end = reader.in_length_field();
  return seen;
}

TEST(FrameReader, AnySplitGivesTheSameFrames) {
  const std::uint64_t offset = 4096;
  // The empty chunk gives the smallest ct_len, 16. The last one needs 12 + 70,000 + 16 = 70,028
  // bytes of body, more than the first room of 65,536, so its buffer grows in the middle of the
  // frame.
  const Bytes a = pattern(1000, 1), b = pattern(0, 0), c = pattern(70'000, 3);
  Bytes stream = phone_frame(a, offset, 1);
  // b adds no bytes to the file, so c starts at the same offset as b; their nonces differ.
  const Bytes fb = phone_frame(b, offset + a.size(), 2), fc = phone_frame(c, offset + a.size(), 3);
  stream.insert(stream.end(), fb.begin(), fb.end());
  stream.insert(stream.end(), fc.begin(), fc.end());
  // The first two frames take 1,032 and 32 bytes, so the single steps below 2,000 cut at each of
  // their bytes and at each byte of the third frame's head. The wide steps keep the number of
  // parses down.
  for (std::size_t cut = 0; cut <= stream.size(); cut += (cut < 2000 || cut > stream.size() - 64) ? 1 : 997) {
    const Seen seen = parse({ByteView(stream).first(cut), ByteView(stream).subspan(cut)}, offset);
    ASSERT_EQ(seen.chunks.size(), 3u) << "cut at " << cut;
    EXPECT_EQ(seen.chunks[0], a);
    EXPECT_TRUE(seen.chunks[1].empty());
    EXPECT_EQ(seen.chunks[2], c);
    EXPECT_TRUE(seen.in_length_field_at_end);
  }
  // One byte at a time.
  std::vector<ByteView> bytes;
  for (std::size_t i = 0; i < stream.size(); ++i) bytes.push_back(ByteView(stream).subspan(i, 1));
  EXPECT_EQ(parse(bytes, offset).chunks.size(), 3u);
}

TEST(FrameReader, BoundsOfCtLen) {
  // 16 is a tag with no ciphertext, the least a sealed chunk can be; the rows sit on both sides of
  // each limit.
  const std::pair<std::uint32_t, bool> rows[] = {
      {15, false}, {16, true}, {data_port::kMaxCtLen, true}, {kMaxCtLen + 1, false}, {0, false}, {0xFFFFFFFF, false}};
  for (const auto& [len, accepted] : rows) {
    data_port::FrameReader r;
    std::array<std::uint8_t, 4> head{};
    for (int i = 0; i < 4; ++i) head[i] = static_cast<std::uint8_t>(len >> (8 * i));
    auto [n, event] = r.feed(head);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(event, accepted ? data_port::FrameReader::Event::need_more : data_port::FrameReader::Event::bad_length) << len;
    // The refused length stays readable, so a caller can report it.
    EXPECT_EQ(r.ct_len(), len);
    // 16 asks for the whole 28 bytes at once, the largest length only for the first 65,536; after
    // a bad length the reader wants nothing.
    EXPECT_EQ(r.want().size(), accepted ? std::min<std::size_t>(12u + len, data_port::kFirstFrameRoom) : 0u);
  }
}

TEST(FrameReader, TheBufferGrowsWithTheBytesNotWithTheAnnouncement) {
  // A frame announced at the largest ct_len: the room offered for the next
  // read stays within twice what has arrived (or the first room).
  data_port::FrameReader r;
  const Bytes big = pattern(12 + kMaxCtLen, 4);
  Bytes stream = {0x00, 0x00, 0x30, 0x00};  // ct_len 0x300000
  stream.insert(stream.end(), big.begin(), big.end());
  ASSERT_EQ(r.feed(ByteView(stream).first(4)).second, data_port::FrameReader::Event::need_more);
  std::size_t arrived = 0;
  while (arrived < big.size()) {
    auto room = r.want();
    // The buffer doubles only once it is full, so at least half of a doubled buffer has already
    // arrived.
    ASSERT_LE(arrived + room.size(), std::max(data_port::kFirstFrameRoom, 2 * arrived)) << "after " << arrived << " bytes";
    // Reads of 5,000 do not divide the room evenly: after 13 of them 65,000 bytes are in, the next
    // gets the last 536, and the want after that doubles the buffer to 131,072.
    const std::size_t n = std::min<std::size_t>(room.size(), 5000);
    std::copy_n(big.begin() + static_cast<std::ptrdiff_t>(arrived), n, room.begin());
    arrived += n;
    const auto event = r.commit(n);
    ASSERT_EQ(event, arrived == big.size() ? data_port::FrameReader::Event::frame : data_port::FrameReader::Event::need_more);
  }
  // Shows that the bytes survived each move to a larger buffer; the first 12 are the nonce, which
  // sealed leaves out.
  EXPECT_TRUE(std::ranges::equal(r.sealed(), ByteView(big).subspan(12)));
}

TEST(FrameReader, AStreamCutInsideAFrameIsNotAtAFrameStart) {
  const Bytes frame = phone_frame(pattern(100, 9), 0, 4);
  // Cuts at 0 to 3 leave the length field unfinished. At 4 it is complete and the reader is in the
  // body, though no body byte has come.
  for (std::size_t cut = 0; cut < frame.size(); ++cut) {
    const Seen seen = parse({ByteView(frame).first(cut)}, 0);
    EXPECT_TRUE(seen.chunks.empty());
    EXPECT_EQ(seen.in_length_field_at_end, cut < 4) << cut;
  }
}

TEST(FrameReader, AChunkSealedForAnotherOffsetDoesNotOpen) {
  // The same bytes are parsed twice: at 0 the associated data differs from what was sealed and the
  // tag check fails, at 100 it matches.
  const Bytes frame = phone_frame(pattern(64, 5), 100, 6);
  EXPECT_TRUE(parse({frame}, 0).chunks.empty());
  EXPECT_EQ(parse({frame}, 100).chunks.size(), 1u);
}

TEST(SealFrame, MatchesThePhonesFrameAndItsLengths) {
  Nonce12 nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(7 + i);
  const Bytes chunk = pattern(5000, 2);
  std::vector<std::uint8_t> frame;
  auto area = data_port::chunk_area(frame, chunk.size());
  std::copy(chunk.begin(), chunk.end(), area.begin());
  ASSERT_TRUE(data_port::seal_frame(frame, chunk.size(), test_key(), nonce, 1234));
  // Seed 7 makes phone_frame count up the same nonce as above; equal vectors also show that the
  // frame has no spare bytes at its end.
  EXPECT_EQ(frame, phone_frame(chunk, 1234, 7));
  // A full chunk of 2,097,152 bytes and its 16-byte tag make 2,097,168; the other 16 are the head.
  EXPECT_EQ(data_port::frame_size_for_chunk(data_port::kMaxSentChunk), 16u + 2'097'168u);
}

}  // namespace
}  // namespace hl::data_port
