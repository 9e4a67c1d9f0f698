#pragma once

// The request line of the IPC protocol: bytes up to and including the first
// line feed, or up to the end of the stream, at most kMaxRequestLine bytes.
// The reader takes the bytes in any split and gives the same line.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hl::helper {

// Room for the longest request the desktop program sends (a "config" whose
// fields are at their limits, with every character escaped) several times over.
inline constexpr std::size_t kMaxRequestLine = 16 * 1024;

class IpcLineReader {
 public:
  enum class State { reading, complete, too_long };

  // Adds bytes; after "complete" or "too_long" further bytes are ignored.
  State feed(std::string_view bytes);
  // The end of the stream: what arrived is the line (unless it was too long).
  State finish();

  State state() const { return state_; }
  // The line, its line feed included when it had one.
  const std::string& line() const { return line_; }

 private:
  std::string line_;
  State state_ = State::reading;
};

struct RequestLine {
  std::string proof;  // the proof of the token for this connection's challenge
  std::string nonce;  // the desktop program's, which the reply's proof covers
  std::string request;
};

// Trims the line (Unicode white space) and takes its first two words, the
// proof and the nonce, and the request after them, trimmed again. None for
// bytes that are not UTF-8.
std::optional<RequestLine> split_request_line(std::string_view line);

}  // namespace hl::helper
