/*
 * Turns the bytes of an ingest connection into an authentication line and then frames, keeping
 * partial input between calls. AuthLineReader stops right after the line feed, so a caller can
 * pass the unused rest to FrameReader. Payload bytes reach FrameReader either through feed, which
 * copies them, or through payload_space followed by commit, and both ways end in complete.
 */
#include "mirror/frames.hpp"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

namespace hl::mirror {

std::optional<AuthLine> parse_auth_line(std::string_view line) {
  // A line that does not parse counts as JSON null.
  const nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto jwt = text("jwt");
  auto device_uuid = text("device_uuid");
  if (!jwt || !device_uuid) return std::nullopt;
  return AuthLine{std::move(*jwt), std::move(*device_uuid), text("device_name")};
}

std::size_t AuthLineReader::feed(ByteView in) {
  std::size_t used = 0;
  while (used < in.size() && state_ == State::reading) {
    const std::uint8_t b = in[used++];
    if (b == '\n') {
      state_ = State::complete;
      break;
    }
    line_.push_back(static_cast<char>(b));
    // The line feed is not counted: 8,192 bytes still pass, and the next one makes the line too
    // long.
    if (line_.size() > kAuthLineLimit) state_ = State::too_long;
  }
  return used;
}

FrameReader::Step FrameReader::feed(ByteView in) {
  if (desynced_) return {};
  std::size_t used = 0;
  if (!in_payload_) {
    const std::size_t n = std::min(kFrameHeaderSize - header_fill_, in.size());
    std::memcpy(header_ + header_fill_, in.data(), n);
    header_fill_ += n;
    used = n;
    if (header_fill_ < kFrameHeaderSize) return {.used = used};
    Step step = finish_header(used);
    // An empty payload is already complete here; going on would find filled_ equal to length_
    // (both 0) and hand out a second frame.
    if (step.frame || step.desync) return step;
  }
  while (filled_ < length_ && used < in.size()) {
    const auto room = payload_space();
    const std::size_t n = std::min(room.size(), in.size() - used);
    std::memcpy(room.data(), in.data() + used, n);
    filled_ += n;
    used += n;
  }
  if (filled_ == length_) return complete(used);
  return {.used = used};
}

// A payload of 200,000 bytes gets room for 65,536, then 131,072, then exactly 200,000. The cap at
// length_ makes the vector end at the announced size, so complete needs no trimming.
void FrameReader::grow() {
  auto& payload = frame_.payload;
  if (filled_ < payload.size() || filled_ == length_) return;
  // Reserved first so that the capacity is what is asked, not the library's
  // own doubling on top.
  const std::size_t room = std::min(length_, std::max(kFirstPayloadRoom, 2 * payload.size()));
  payload.reserve(room);
  payload.resize(room);
}

std::span<std::uint8_t> FrameReader::payload_space() {
  if (!in_payload_) return {};
  grow();
  return std::span<std::uint8_t>(frame_.payload).subspan(filled_);
}

FrameReader::Step FrameReader::commit(std::size_t n) {
  if (!in_payload_) return {};
  // Clamped so that filled_ cannot pass the buffer, even if n is larger than the space handed out.
  filled_ += std::min(n, frame_.payload.size() - filled_);
  if (filled_ == length_) return complete(0);
  return {};
}

FrameReader::Step FrameReader::finish_header(std::size_t used) {
  const std::uint8_t type = header_[0];
  const std::uint32_t length = (std::uint32_t{header_[9]} << 24) | (std::uint32_t{header_[10]} << 16) |
                               (std::uint32_t{header_[11]} << 8) | std::uint32_t{header_[12]};
  // Cleared for the next header, whose bytes must start at offset 0 again.
  header_fill_ = 0;
  if (length > kMaxFramePayload) {
    desynced_ = true;
    return {.used = used, .desync = Desync{type, length}};
  }
  frame_ = Frame{.type = type, .payload = {}};
  length_ = length;
  filled_ = 0;
  in_payload_ = true;
  if (length == 0) return complete(used);
  return {.used = used};
}

FrameReader::Step FrameReader::complete(std::size_t used) {
  in_payload_ = false;
  filled_ = 0;
  return {.used = used, .frame = std::move(frame_)};
}

}  // namespace hl::mirror
