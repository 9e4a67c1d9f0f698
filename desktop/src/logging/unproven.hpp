#pragma once

// Lines about a request whose peer has proved nothing yet (a pairing request
// not accepted, a LAN token that did not pass): any host on the LAN can send
// thousands a second, so such a line never carries a whole value the peer
// chose (peer_text cuts it) and each kind of line is summed up, one line a
// second, as the listeners' refusals are (LineTally):
//   note_unproven("pair: pc mismatch", "❌ Pairing rejected: PC UUID mismatch: expected …, got " + peer_text(id),
//                 LineSink::out_and_log);
// `kind` is a fixed text of the caller's, never a value from the peer.
// The LAN server's line timer calls flush_unproven_lines, so that the count of
// a burst that nothing follows is written too.

#include <chrono>
#include <string>
#include <string_view>

namespace hl {

// What a value from an unproven peer shows in a line: printable, cut to
// kShownFieldMax bytes.
std::string peer_text(std::string_view text);

enum class LineSink {
  out,          // standard output only (console_line): the noise any host can make
  out_and_log,  // standard output and the log file
};

void note_unproven(const std::string& kind, std::string line, LineSink sink = LineSink::out);

// Writes the summed-up lines whose period is over.
void flush_unproven_lines();

// The period of the summing up (tests may change it: testing/unproven_period.hpp).
inline constexpr std::chrono::milliseconds kUnprovenLinePeriod{1000};

}  // namespace hl
