// The mirror ingest's authentication line on any bytes: collected in pieces
// (the first byte picks the piece size) it must stop where a line collected
// whole stops and never hold more than the limit; a line that reads gives
// UTF-8 text.

#include <cstdlib>

#include "core/encoding.hpp"
#include "mirror/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const hl::ByteView in(data + 1, size - 1);
  hl::mirror::AuthLineReader whole;
  const std::size_t used = whole.feed(in);
  hl::mirror::AuthLineReader pieces;
  std::size_t fed = 0;
  const std::size_t piece = std::size_t{data[0]} % 13 + 1;
  while (fed < in.size() && pieces.state() == hl::mirror::AuthLineReader::State::reading)
    fed += pieces.feed(in.subspan(fed, std::min(piece, in.size() - fed)));
  if (fed != used || pieces.state() != whole.state() || pieces.line() != whole.line()) std::abort();
  if (whole.line().size() > hl::mirror::kAuthLineLimit + 1) std::abort();
  if (whole.state() == hl::mirror::AuthLineReader::State::complete) {
    if (auto line = hl::mirror::parse_auth_line(whole.line())) {
      // What the reader hands on is text: the token check and the session get UTF-8.
      if (!hl::is_valid_utf8(line->jwt) || !hl::is_valid_utf8(line->device_uuid)) std::abort();
      if (line->device_name && !hl::is_valid_utf8(*line->device_name)) std::abort();
    }
  }
  return 0;
}
