#pragma once

#include <string>

namespace hl::platform {

// Now in UTC to the millisecond, "2026-12-15T20:30:00.123Z": the time stamp
// of the host layers' records (the action journal, the toast record, the null
// sound sink's log).
std::string utc_now_text();

}  // namespace hl::platform
