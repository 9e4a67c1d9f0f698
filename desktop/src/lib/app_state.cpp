#include "lib/app_state.hpp"

namespace hl {
namespace {

// THIS_PC_UUID: this PC's id, written by start-up alone.
Global<std::string> THIS_PC_UUID;

}  // namespace

std::string this_pc_uuid() { return THIS_PC_UUID.get(); }

void set_this_pc_uuid(std::string pc_uuid) { THIS_PC_UUID.set(std::move(pc_uuid)); }

}  // namespace hl
