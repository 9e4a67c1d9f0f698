#pragma once

// A scripted updater in place of the real one, for tests alone: the program
// always builds the real updater from the feed's settings.

#include "updates/channel.hpp"

namespace hl::updates {

// From now on every updater is built by `maker` (an empty function restores
// the real one).
void set_updater_maker_for_testing(UpdaterMaker maker);

}  // namespace hl::updates
