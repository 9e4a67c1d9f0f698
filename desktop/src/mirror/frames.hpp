#pragma once

// The wire format of the mirror ingest port: the phone's authentication line,
// the desktop's one-line replies, and the typed frames that follow.
//
//   authentication line  one JSON object, UTF-8, ended by 0x0A, at most 8192
//                        bytes before the line feed
//   frame                13-byte header: type (1 byte), 8 bytes the desktop
//                        does not read, payload length (u32 big-endian, at most
//                        16,000,000); then the payload
//
// Both readers take bytes in any split: they are fed whatever a read returned
// and say how much of it they used.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"

namespace hl::mirror {

inline constexpr std::size_t kAuthLineLimit = 8192;
inline constexpr std::size_t kFrameHeaderSize = 13;
inline constexpr std::uint32_t kMaxFramePayload = 16'000'000;

// The desktop's replies, each with its line feed.
inline constexpr std::string_view kReplyBadAuth = "{\"status\":\"error\",\"message\":\"bad auth\"}\n";
inline constexpr std::string_view kReplyUnauthorized = "{\"status\":\"error\",\"message\":\"unauthorized\"}\n";
inline constexpr std::string_view kReplyReady = "{\"status\":\"ready\"}\n";
inline constexpr std::string_view kStopCommand = "{\"cmd\":\"stop\"}\n";

enum class FrameType : std::uint8_t {
  video = 1,      // one H.264 access unit, Annex B
  audio = 2,      // u32 big-endian sample rate, then 16-bit little-endian PCM
  metadata = 3,   // JSON text of a MirrorMetadata
  heartbeat = 4,  // payload ignored
  phone_log = 5,  // a UTF-8 line for the desktop's console
};

// What the ingest reads of the authentication line: "jwt" and "device_uuid"
// (strings, required) and "device_name" (used when it is a string).
struct AuthLine {
  std::string jwt;
  std::string device_uuid;
  std::optional<std::string> device_name;
};

// None when the line is not a JSON object with string members "jwt" and
// "device_uuid" (the bad-auth reply); other members are ignored.
std::optional<AuthLine> parse_auth_line(std::string_view line);

// Collects the authentication line.
class AuthLineReader {
 public:
  enum class State { reading, complete, too_long };

  // Uses bytes up to and including the line feed; returns how many it used.
  // Bytes after the line feed are left for the frame reader.
  std::size_t feed(ByteView in);

  State state() const { return state_; }
  // The line without its line feed, once complete.
  const std::string& line() const { return line_; }

 private:
  State state_ = State::reading;
  std::string line_;
};

struct Frame {
  std::uint8_t type = 0;
  // Grown as the bytes arrive (doubling), never ahead of them to the
  // announced size: a peer that announces 16 MB and sends nothing more holds
  // a few KiB.
  std::vector<std::uint8_t> payload;
};

// The room a payload first gets, then doubled as it fills.
inline constexpr std::size_t kFirstPayloadRoom = 64 * 1024;

// A header whose length is over the limit: the stream cannot be followed.
struct Desync {
  std::uint8_t type = 0;
  std::uint32_t length = 0;
};

// Reads frames. Each call to feed or commit ends at the first frame
// boundary, so that the caller can act between two frames.
class FrameReader {
 public:
  struct Step {
    std::size_t used = 0;
    std::optional<Frame> frame;
    std::optional<Desync> desync;  // set once; the reader then takes nothing more
  };

  Step feed(ByteView in);

  // While a payload is being read: room for the part of it still to come, to
  // read into directly (no copy through a staging buffer), as much as the
  // buffer has grown to; empty otherwise.
  std::span<std::uint8_t> payload_space();
  // Counts n bytes written into payload_space().
  Step commit(std::size_t n);

  // Bytes still missing before the current payload is complete (0 while a
  // header is being read).
  std::size_t payload_left() const { return in_payload_ ? length_ - filled_ : 0; }
  bool at_boundary() const { return !in_payload_ && header_fill_ == 0; }

 private:
  Step finish_header(std::size_t used);
  Step complete(std::size_t used);
  // Makes room for at least one more payload byte when the buffer is full.
  void grow();

  std::uint8_t header_[kFrameHeaderSize] = {};
  std::size_t header_fill_ = 0;
  bool in_payload_ = false;
  bool desynced_ = false;
  Frame frame_;
  std::size_t length_ = 0;  // the announced payload length
  std::size_t filled_ = 0;  // payload bytes that have arrived
};

}  // namespace hl::mirror
