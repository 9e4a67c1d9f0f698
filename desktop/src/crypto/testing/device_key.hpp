#pragma once

// The identity key's cache emptied, for tests alone: the program loads the
// key once and keeps it for its life, so only a test that changes the key
// file under it needs the next call to load again.

namespace hl {

void forget_device_secret_for_testing();

}  // namespace hl
