/*
 * Turns transfer headers and sealed chunks into bytes and back, and cuts a byte stream into
 * frames. FrameReader moves from length to body to reported: want gives the space to fill, commit
 * counts the bytes and changes the stage, and feed drives both from memory. A reported frame has
 * to be used before next_frame or take_buffer starts the next one. For sending, chunk_area makes
 * the room, the caller fills it, and seal_frame writes the head and seals in place.
 */
#include "transfer/data_port/wire.hpp"

#include <algorithm>
#include <cstring>

#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace hl::data_port {
namespace {

// Goes from the last byte down so that p[0] ends lowest on any host: 01 02 and six zeros give
// 0x0201, or 513.
std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

TransferHeader decode_transfer_header(std::span<const std::uint8_t, kTransferHeaderSize> bytes) {
  const std::string id = utf8_lossy(bytes.first<kTransferIdField>());
  return TransferHeader{std::string(trim_unicode_space(id)), transfer_tables::ByteOffset{get_u64(bytes.data() + 36)},
                        transfer_tables::ByteLength{get_u64(bytes.data() + 44)}};
}

std::array<std::uint8_t, kTransferHeaderSize> encode_transfer_header(const TransferHeader& header) {
  std::array<std::uint8_t, kTransferHeaderSize> out{};
  // Spaces first, then the id over them: "abc" is followed by 33 spaces. The zeros from out{} are
  // not white space and would stay in the id on reading.
  std::fill_n(out.begin(), kTransferIdField, static_cast<std::uint8_t>(' '));
  std::memcpy(out.data(), header.transfer_id.data(), std::min(header.transfer_id.size(), kTransferIdField));
  put_u64(out.data() + 36, transfer_tables::value(header.offset));
  put_u64(out.data() + 44, value(header.length));
  return out;
}

std::array<std::uint8_t, 8> chunk_aad(std::uint64_t file_offset) {
  std::array<std::uint8_t, 8> out{};
  put_u64(out.data(), file_offset);
  return out;
}

std::size_t HeaderReader::feed(ByteView data) {
  auto w = want();
  const std::size_t n = std::min(w.size(), data.size());
  std::copy_n(data.data(), n, w.data());
  commit(n);
  return n;
}

std::span<std::uint8_t> FrameReader::want() {
  switch (stage_) {
    case Stage::length: return std::span(length_bytes_).subspan(have_);
    case Stage::body: {
      const std::size_t frame = 12 + std::size_t{ct_len_};
      // Grows only when full. For the largest ct_len the sizes start at 65,536, double up to
      // 2,097,152 and end at 3,145,740, the whole frame. have_ is below the frame's size in this
      // stage, so the span returned is not empty.
      if (have_ == body_.size()) {
        // Reserved first so that the capacity is what is asked, not the
        // library's own doubling on top.
        const std::size_t room = std::min(frame, std::max(kFirstFrameRoom, 2 * body_.size()));
        body_.reserve(room);
        body_.resize(room);
      }
      // A kept buffer can be longer than this frame; the limit keeps the next frame's bytes out of
      // it.
      return std::span(body_).subspan(have_, std::min(body_.size(), frame) - have_);
    }
    case Stage::reported: return {};
  }
  return {};
}

FrameReader::Event FrameReader::commit(std::size_t n) {
  have_ += n;
  if (stage_ == Stage::length) {
    if (have_ < length_bytes_.size()) return Event::need_more;
    ct_len_ = static_cast<std::uint32_t>(length_bytes_[0]) | static_cast<std::uint32_t>(length_bytes_[1]) << 8 |
              static_cast<std::uint32_t>(length_bytes_[2]) << 16 | static_cast<std::uint32_t>(length_bytes_[3]) << 24;
    // have_ counts within the current stage's buffer, so the body starts from 0 again.
    have_ = 0;
    if (ct_len_ < kMinCtLen || ct_len_ > kMaxCtLen) {
      stage_ = Stage::reported;
      return reported_ = Event::bad_length;
    }
    stage_ = Stage::body;
    return Event::need_more;
  }
  if (stage_ == Stage::body && have_ == 12 + std::size_t{ct_len_}) {
    stage_ = Stage::reported;
    return reported_ = Event::frame;
  }
  return Event::need_more;
}

std::pair<std::size_t, FrameReader::Event> FrameReader::feed(ByteView data) {
  std::size_t taken = 0;
  while (true) {
    auto w = want();
    // Tested before the check for used-up data, so a call after a report repeats that event and
    // takes nothing.
    if (w.empty()) return {taken, reported_};
    if (taken == data.size()) return {taken, Event::need_more};
    const std::size_t n = std::min(w.size(), data.size() - taken);
    std::copy_n(data.data() + taken, n, w.data());
    taken += n;
    if (Event e = commit(n); e != Event::need_more) return {taken, e};
  }
}

Nonce12 FrameReader::nonce() const {
  Nonce12 n{};
  std::copy_n(body_.begin(), n.size(), n.begin());
  return n;
}

std::span<std::uint8_t> FrameReader::sealed() { return std::span(body_).subspan(12, ct_len_); }

// nonce, sealed and ct_len describe the frame only before this call, which swaps the buffer and
// resets the length.
std::vector<std::uint8_t> FrameReader::take_buffer(std::vector<std::uint8_t> fresh) {
  std::vector<std::uint8_t> out = std::move(body_);
  body_ = std::move(fresh);
  next_frame();
  return out;
}

void FrameReader::next_frame() {
  stage_ = Stage::length;
  have_ = 0;
  ct_len_ = 0;
}

std::size_t frame_size_for_chunk(std::size_t chunk) { return kFrameHeadSize + chunk + kTagSize; }

std::span<std::uint8_t> chunk_area(std::vector<std::uint8_t>& frame, std::size_t chunk) {
  if (frame.size() < frame_size_for_chunk(chunk)) frame.resize(frame_size_for_chunk(chunk));
  return std::span(frame).subspan(kFrameHeadSize, chunk);
}

bool seal_frame(std::vector<std::uint8_t>& frame, std::size_t chunk, const Key32& key, const Nonce12& nonce,
                std::uint64_t file_offset) {
  // Also cuts a longer reused buffer to the exact frame; the chunk already at byte 16 stays.
  frame.resize(frame_size_for_chunk(chunk));
  // ct_len counts the tag: a chunk of 5,000 bytes writes 5,016.
  put_u32(frame.data(), static_cast<std::uint32_t>(chunk + kTagSize));
  std::copy(nonce.begin(), nonce.end(), frame.begin() + 4);
  const auto aad = chunk_aad(file_offset);
  auto area = std::span(frame).subspan(kFrameHeadSize);
  return gcm_seal_into(key, nonce, aad, area.first(chunk), area).has_value();
}

}  // namespace hl::data_port
