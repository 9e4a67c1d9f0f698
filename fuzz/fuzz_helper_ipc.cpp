// The helper's IPC request line as its server reads it: the bytes in any split
// (the first input byte chooses the cut), then the split into proof, nonce and
// request, the proof check, and the argument readers of "config" and "qkey".

#include <cstdint>
#include <string>
#include <string_view>

#include "core/ipc_proof.hpp"
#include "main/ipc_line.hpp"
#include "main/ipc_server.hpp"
#include "main/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
  hl::helper::IpcLineReader whole, split;
  whole.feed(bytes);
  whole.finish();
  split.feed(bytes.substr(0, cut));
  split.feed(bytes.substr(cut));
  split.finish();
  if (whole.state() != split.state() || whole.line() != split.line()) __builtin_trap();
  if (whole.state() != hl::helper::IpcLineReader::State::complete) return 0;
  if (auto parts = hl::helper::split_request_line(whole.line())) {
    (void)hl::helper::accepted_token_key(std::string(64, '0'), parts->proof, parts->request);
    (void)hl::helper::parse_helper_config(parts->request);
    (void)hl::helper::decode_queue_key(parts->request);
    (void)hl::open_ipc_queue_key(std::string(64, '0'), parts->nonce, parts->request);
  }
  return 0;
}
