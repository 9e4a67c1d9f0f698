#pragma once

// The page's named commands: the table the features' rows make up (each
// feature declares its commands whole, lib/page_command.hpp), the argument
// decoder and `invoke_handler`, the one entry point the shell calls for each
// command call.
//
// Synchronous commands run one at a time, in arrival order, on the window
// thread (on this host a thread of our own with a queue); asynchronous ones as
// tasks on the shared runtime, those whose body blocks on its blocking pool,
// and those whose body waits long on a thread of their own.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/app_state.hpp"
#include "lib/page_command.hpp"
#include "platform/shell.hpp"

namespace hl::ui_commands {

using Kind = PageKind;
using Runs = PageRuns;
using Limit = PageLimit;
using CommandEntry = PageCommand;

// "prompt", "slow" or "unlimited".
std::string_view limit_text(Limit limit);

// The commands whose limit is not prompt, as the page reads them: a JSON
// object of command name to limit_text, in table order.
std::string command_limits_json();

// Adds a feature's commands (app/ registers every feature's rows at start-up);
// a row for a name already there replaces it in place (as a test gives a
// command the body it needs). A name outside the
// lengths find_command looks at is a programming error: it stops the program
// with a line naming it.
void register_commands(const PageCommands& rows);

// The registered body of the entry; null while it has none ("<name> is not
// available in this build yet.").
Body body_of(const CommandEntry& entry);

// Every registered command, in the order of registration. Start-up registers
// them all before the first call; a row's address stays while the program runs.
const std::deque<CommandEntry>& command_table();

// The entry of exactly this name (byte for byte), or null.
const CommandEntry* find_command(std::string_view name);

// Decodes the entry's arguments from the call, in table order; the first
// failure gives the whole argument error text.
std::expected<Args, std::string> decode_args(const CommandEntry& entry, const platform::CommandCall& call);

// "<name> is not available in this build yet."
std::string not_available_text(std::string_view name);

// The shell's entry point: false (and no answer) for a name not in the table;
// otherwise true, and the call is answered exactly once, now or later.
bool invoke_handler(platform::CommandCall call);

// The managed state handed to the commands that use it; stored by start-up
// before the first call.
void set_managed_state(AppState state);
AppState managed_state();

// True on the window thread, where synchronous commands run.
bool on_window_thread();

// Runs fn on the window thread, after the calls queued before it.
void post_to_window_thread(std::function<void()> fn);

}  // namespace hl::ui_commands
