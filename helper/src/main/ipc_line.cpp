#include "main/ipc_line.hpp"

#include "core/encoding.hpp"

namespace hl::helper {

IpcLineReader::State IpcLineReader::feed(std::string_view bytes) {
  if (state_ != State::reading) return state_;
  const auto lf = bytes.find('\n');
  const std::string_view take = lf == std::string_view::npos ? bytes : bytes.substr(0, lf + 1);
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

std::optional<RequestLine> split_request_line(std::string_view line) {
  if (!is_valid_utf8(line)) return std::nullopt;
  const std::string_view trimmed = trim_unicode_space(line);
  const auto space = trimmed.find(' ');
  if (space == std::string_view::npos) return RequestLine{std::string(trimmed), {}};
  return RequestLine{std::string(trimmed.substr(0, space)), std::string(trim_unicode_space(trimmed.substr(space + 1)))};
}

}  // namespace hl::helper
