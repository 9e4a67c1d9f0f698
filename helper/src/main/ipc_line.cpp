/*
 * Collects a request line from chunks of any size, then splits it into proof, nonce and request.
 * Once the reader has left the reading state, neither feed nor finish changes it.
 */
#include "main/ipc_line.hpp"

#include <utility>

#include "core/encoding.hpp"

namespace hl::helper {

IpcLineReader::State IpcLineReader::feed(std::string_view bytes) {
  if (state_ != State::reading) return state_;
  const auto lf = bytes.find('\n');
  const std::string_view take = lf == std::string_view::npos ? bytes : bytes.substr(0, lf + 1);
  // The line feed counts too: with 16000 bytes held, 384 more fit and 385 are too long. Bytes
  // after the line feed are dropped uncounted.
  if (line_.size() + take.size() > kMaxRequestLine) {
    state_ = State::too_long;
    line_.clear();
    return state_;
  }
  line_.append(take);
  if (lf != std::string_view::npos) state_ = State::complete;
  return state_;
}

IpcLineReader::State IpcLineReader::finish() {
  if (state_ == State::reading) state_ = State::complete;
  return state_;
}

namespace {

// The text before the first space, and what follows it trimmed.
std::pair<std::string_view, std::string_view> first_word(std::string_view text) {
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return {text, {}};
  return {text.substr(0, space), trim_unicode_space(text.substr(space + 1))};
}

}  // namespace

std::optional<RequestLine> split_request_line(std::string_view line) {
  if (!is_valid_utf8(line)) return std::nullopt;
  // Each remainder comes back trimmed, so two spaces after the proof don't make an empty nonce.
  // Missing parts become empty strings, not none.
  const auto [proof, after_proof] = first_word(trim_unicode_space(line));
  const auto [nonce, request] = first_word(after_proof);
  return RequestLine{std::string(proof), std::string(nonce), std::string(request)};
}

}  // namespace hl::helper
