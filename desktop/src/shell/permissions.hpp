#pragma once

// What the page may ask of the shell itself: the fixed table of shell
// commands ("plugin:<area>|<command>") the window "main" is allowed, and the
// link schemes its opener may open. The program's own commands are never
// looked up here.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hl::shell {

// The allowed shell commands, full names, sorted.
std::span<const std::string_view> allowed_shell_commands();

// None when the call may run; otherwise the refusal text the page gets.
// Names without the "plugin:" prefix always pass.
std::optional<std::string> refuse_command(std::string_view name, std::string_view window_label);

// Whether the opener may open this link (mailto:, tel:, http:, https:).
bool opener_allows(std::string_view url);

// "Not allowed to open url <url>"
std::string opener_refusal(std::string_view url);

}  // namespace hl::shell
