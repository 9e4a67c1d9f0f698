#pragma once

// The page's reports of its own script errors, as one clean log line each.

#include <string>
#include <string_view>

namespace hl::ui_commands {

// The message without C0 controls, DEL and C1 controls (so always one line),
// cut after 600 characters (not bytes).
std::string clean_ui_error(std::string_view message);

// "🧯 UI error: " followed by the cleaned message.
std::string ui_error_line(std::string_view message);

}  // namespace hl::ui_commands
