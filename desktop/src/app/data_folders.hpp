#pragma once

// The program's data folders (the roaming one, with the settings, the keys and
// the page bridge's file, and the local one, with the queues and the log) are
// looked at before anything is started: one that is there but can't be
// entered, read and written ends the start with a sentence that says so,
// rather than every part failing on its own, or worse.

#include <optional>
#include <string>

namespace hl::app {

// None when each data folder can be used (a missing one is made when it is
// first needed); else the sentence the start ends with.
std::optional<std::string> unusable_data_folder();

}  // namespace hl::app
