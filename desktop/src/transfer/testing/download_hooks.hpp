#pragma once

// Moments inside the phone's queue listing that a test steers, for tests
// alone: a change of the queue that lands exactly while the listing copies
// it or steps aside between rows, which no path of the program can time.

#include <functional>

namespace hl::transfer {

// Runs as the listing steps aside between rows; an empty function switches
// it off.
void set_listing_step_aside_for_testing(std::function<void()> hook);

// Runs once while the listing copies the queue, under the lock it copies it
// with; an empty function switches it off. Not to be set while a listing
// runs.
void set_listing_copy_hook_for_testing(std::function<void()> hook);

}  // namespace hl::transfer
