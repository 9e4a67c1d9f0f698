// The data port's bytes as a connection brings them: the 52-byte transfer
// header, then sealed frames. The stream is read whole and in pieces (the
// first input byte picks the piece size); both reads must report the same
// header, the same frames and a bad length at the same place. Each frame is
// then opened under a fixed key as the upload path does, in place.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "transfer/data_port/wire.hpp"

namespace {

using hl::data_port::FrameReader;

struct Read {
  std::optional<hl::data_port::TransferHeader> header;
  std::vector<std::vector<std::uint8_t>> frames;  // nonce, then the sealed chunk
  bool bad_length = false;
};

bool operator==(const hl::data_port::TransferHeader& a, const hl::data_port::TransferHeader& b) {
  return a.transfer_id == b.transfer_id && a.offset == b.offset && a.length == b.length;
}

Read read_in_pieces(hl::ByteView in, std::size_t piece) {
  Read out;
  hl::data_port::HeaderReader header;
  while (!in.empty() && !header.done()) {
    const std::size_t used = header.feed(in.first(std::min(piece, in.size())));
    if (used == 0) std::abort();  // no progress
    in = in.subspan(used);
  }
  if (!header.done()) return out;
  out.header = header.header();
  FrameReader frames;
  while (!in.empty()) {
    const auto [used, event] = frames.feed(in.first(std::min(piece, in.size())));
    in = in.subspan(used);
    if (event == FrameReader::Event::bad_length) {
      out.bad_length = true;
      break;
    }
    if (event == FrameReader::Event::frame) {
      const hl::Nonce12 nonce = frames.nonce();
      std::vector<std::uint8_t> frame(nonce.begin(), nonce.end());
      const auto sealed = frames.sealed();
      if (sealed.size() != frames.ct_len()) std::abort();
      frame.insert(frame.end(), sealed.begin(), sealed.end());
      out.frames.push_back(std::move(frame));
      frames.next_frame();
    } else if (used == 0) {
      std::abort();  // neither progress nor an event
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const hl::ByteView stream(data + 1, size - 1);
  const Read whole = read_in_pieces(stream, stream.size() + 1);
  const Read pieces = read_in_pieces(stream, std::size_t{data[0]} % 61 + 1);
  if (whole.header.has_value() != pieces.header.has_value()) std::abort();
  if (whole.header && !(*whole.header == *pieces.header)) std::abort();
  if (whole.frames != pieces.frames || whole.bad_length != pieces.bad_length) std::abort();
  if (whole.header && !hl::is_valid_utf8(whole.header->transfer_id)) std::abort();

  const hl::Key32 key{};
  // The range check the connection makes against an upload's size: an end
  // is given only when it fits, with no wrap-around.
  std::uint64_t offset = 0;
  if (whole.header) {
    offset = hl::transfer_tables::value(whole.header->offset);
    const std::uint64_t limit = std::uint64_t{1} << 40;
    if (auto end = hl::transfer_tables::range_end_within(whole.header->offset, whole.header->length, limit))
      if (*end < offset || *end > limit) std::abort();
  }
  for (std::vector<std::uint8_t> frame : whole.frames) {  // opened in place, so a copy
    if (frame.size() < 12 + hl::data_port::kMinCtLen || frame.size() > 12 + hl::data_port::kMaxCtLen) std::abort();
    hl::Nonce12 nonce{};
    std::copy_n(frame.begin(), nonce.size(), nonce.begin());
    const std::span<std::uint8_t> sealed = std::span(frame).subspan(12);
    const std::size_t chunk = sealed.size() - hl::data_port::kTagSize;
    if (hl::gcm_open_into(key, nonce, hl::data_port::chunk_aad(offset), sealed, sealed.first(chunk))) offset += chunk;
  }
  return 0;
}
