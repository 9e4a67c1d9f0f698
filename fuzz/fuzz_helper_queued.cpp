// One entry of the backend's helper-poll reply through every check of a
// queued command, with a queue key in place.

#include <cstdint>
#include <string_view>

#include "main/state.hpp"
#include "queue/queued_commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool keyed = [] {
    hl::helper::QUEUE_KEY.set(hl::helper::QueueKey{"fuzz-pc", hl::Key32{7, 7, 7}});
    return true;
  }();
  (void)keyed;
  (void)hl::helper::check_queued_command(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz-pc");
  return 0;
}
