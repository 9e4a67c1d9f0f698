#pragma once

// Fault injection by count for the frame nonce file, for tests alone: no
// path of the program can make a step of the file fail on purpose.

#include "pairing_session/nonce_file.hpp"

namespace hl::pairing_session {

// Asked before every step of the file with the step's number (1 for the
// first since the hook was set) and what it is; the error text it gives
// fails that step as the system would. An empty function removes it.
void set_nonce_file_fault_for_testing(NonceFileFault fault);

}  // namespace hl::pairing_session
