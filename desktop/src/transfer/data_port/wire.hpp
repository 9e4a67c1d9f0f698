#pragma once

// The TCP data port's byte formats. A connection starts with the 52-byte
// transfer header (36 bytes of transfer id, UTF-8 padded with white space;
// the u64 little-endian offset; the u64 little-endian length), then file
// bytes travel as frames: u32 little-endian ct_len, the 12-byte nonce, and
// ct_len bytes of AES-256-GCM ciphertext with its 16-byte tag at the end.
// Each chunk is sealed under the session key with its absolute file offset
// (u64 little-endian) as associated data, so a frame cannot be moved.
//
// The readers take bytes in any split: `want()` is where the next bytes go
// (a socket reads straight into it), `commit(n)` counts what arrived.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "transfer/transfer_tables/ranges.hpp"

namespace hl::data_port {

inline constexpr std::size_t kTransferHeaderSize = 52;
inline constexpr std::size_t kTransferIdField = 36;
inline constexpr std::size_t kFrameHeadSize = 16;  // ct_len and nonce
inline constexpr std::size_t kTagSize = 16;
// Chunks the PC sends; what it accepts from the phone.
inline constexpr std::size_t kMaxSentChunk = std::size_t{2} << 20;
inline constexpr std::uint32_t kMinCtLen = 16;
inline constexpr std::uint32_t kMaxCtLen = 0x300000;

struct TransferHeader {
  std::string transfer_id;  // invalid UTF-8 as U+FFFD, white space at both ends removed
  transfer_tables::ByteOffset offset{};
  transfer_tables::ByteLength length{};
};

TransferHeader decode_transfer_header(std::span<const std::uint8_t, kTransferHeaderSize> bytes);
// The id padded with spaces to 36 bytes (a longer id is cut: it can never match).
std::array<std::uint8_t, kTransferHeaderSize> encode_transfer_header(const TransferHeader& header);

// The associated data of the chunk that starts at this file offset.
std::array<std::uint8_t, 8> chunk_aad(std::uint64_t file_offset);

class HeaderReader {
 public:
  std::span<std::uint8_t> want() { return std::span(bytes_).subspan(have_); }
  void commit(std::size_t n) { have_ += n; }
  bool done() const { return have_ == bytes_.size(); }
  TransferHeader header() const { return decode_transfer_header(bytes_); }
  // Copies what the header still needs from data; returns the bytes taken.
  std::size_t feed(ByteView data);

 private:
  std::array<std::uint8_t, kTransferHeaderSize> bytes_{};
  std::size_t have_ = 0;
};

// Reads frames one after another into one buffer that holds the nonce and
// the sealed chunk: [nonce 12][ciphertext][tag 16]. The buffer can be taken
// out (to be opened in place and written) and another handed in; it may be
// longer than the frame. It grows with the bytes that arrive, never ahead of
// them to what ct_len announces: a peer that announces 3 MiB and sends
// nothing more holds a few KiB.
class FrameReader {
 public:
  enum class Event { need_more, frame, bad_length };

  // Where the next bytes go; empty once a frame or a bad length was reported
  // (call next_frame to go on).
  std::span<std::uint8_t> want();
  Event commit(std::size_t n);
  std::pair<std::size_t, Event> feed(ByteView data);

  // True while no byte beyond the ct_len field of the current frame has
  // arrived (an end of the stream here ends a range early but cleanly).
  bool in_length_field() const { return stage_ == Stage::length; }

  std::uint32_t ct_len() const { return ct_len_; }
  Nonce12 nonce() const;
  // The sealed chunk (ciphertext and tag) of the reported frame.
  std::span<std::uint8_t> sealed();

  // Takes the reported frame's buffer out (the frame is its first
  // 12 + ct_len bytes) and starts the next frame in `fresh` (any size; it
  // grows as needed).
  std::vector<std::uint8_t> take_buffer(std::vector<std::uint8_t> fresh);
  // Starts the next frame, keeping the buffer.
  void next_frame();

 private:
  enum class Stage { length, body, reported };
  Stage stage_ = Stage::length;
  Event reported_ = Event::need_more;
  std::array<std::uint8_t, 4> length_bytes_{};
  std::size_t have_ = 0;
  std::uint32_t ct_len_ = 0;
  std::vector<std::uint8_t> body_;  // nonce then sealed chunk, and room for more
};

// The room a frame's buffer first gets, then doubled as it fills.
inline constexpr std::size_t kFirstFrameRoom = 64 * 1024;

// Frame layout the PC sends: the 16-byte head, the chunk, the tag. The chunk
// is read straight into `chunk_area` and sealed in place by seal_frame.
std::size_t frame_size_for_chunk(std::size_t chunk);
std::span<std::uint8_t> chunk_area(std::vector<std::uint8_t>& frame, std::size_t chunk);
// Fills the head and seals the chunk in place; false when sealing fails.
bool seal_frame(std::vector<std::uint8_t>& frame, std::size_t chunk, const Key32& key, const Nonce12& nonce,
                std::uint64_t file_offset);

}  // namespace hl::data_port
