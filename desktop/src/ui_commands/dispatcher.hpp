#pragma once

// The page's named commands: the table of every command with its kind and its
// arguments, the argument decoder and `invoke_handler`, the one entry point the
// shell calls for each command call.
//
// Synchronous commands run one at a time, in arrival order, on the window
// thread (on this host a thread of our own with a queue); asynchronous ones as
// tasks on the shared runtime, those whose body blocks on its blocking pool,
// and those whose body waits long on a thread of their own.

#include <cstddef>
#include <cstdint>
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

enum class Kind { sync, async };

// Where an asynchronous body runs: as a task of the shared runtime; on its
// blocking pool (a body that blocks on the platform, files or the network);
// or on a thread of its own, for a body that may wait for many seconds and
// must not hold one of the few threads every other command shares.
enum class Runs { as_task, on_pool, on_own_thread };

// How long the page waits for a command's answer. This column is the one
// place that says so: the page asks for it (command_limits) rather than keep
// a list of its own. A command that waits for the user (a picker) or installs
// runs on a thread of its own even when it is synchronous, so the commands
// queued behind it on the window thread (the secure store's) are not held up
// while a dialog is open.
enum class Limit {
  prompt,     // answers at once or after a short step (the page waits 20 s)
  slow,       // slow work: the helper's service, updates, lookups (a minute)
  unlimited,  // waits for the user, or installs (no limit)
};

enum class ArgType {
  string,                 // a JSON string
  boolean,                // true or false
  optional_boolean,       // true, false, null or absent (the last two: not given)
  u32,                    // a JSON integer 0 to 4294967295
  number,                 // any JSON number, read as a 32-bit float
  string_array,           // an array whose elements are all strings
  optional_string_array,  // such an array, null or absent (not given)
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

struct CommandEntry {
  std::string_view name;
  Kind kind;
  std::span<const ArgSpec> args;
  bool uses_state;  // the body reads the managed AppState
  Runs runs;        // asynchronous bodies only; synchronous ones run on the window thread
  Limit limit = Limit::prompt;
};

// "prompt", "slow" or "unlimited".
std::string_view limit_text(Limit limit);

// The commands whose limit is not prompt, as the page reads them: a JSON
// object of command name to limit_text, in table order.
std::string command_limits_json();

// The bodies of a feature's commands (app/ registers every feature's table at
// start-up). A name the table does not know is a programming error: it stops
// the program with a line naming it.
void register_commands(const PageCommands& bodies);

// The registered body of the entry; null while it has none ("<name> is not
// available in this build yet.").
Body body_of(const CommandEntry& entry);

// Every command, in the table's order.
std::span<const CommandEntry> command_table();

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

// The managed state handed to the commands that use it (MANAGED_STATE);
// stored by start-up before the first call.
void set_managed_state(AppState state);
AppState managed_state();

// True on the window thread, where synchronous commands run.
bool on_window_thread();

// Runs fn on the window thread, after the calls queued before it.
void post_to_window_thread(std::function<void()> fn);

// Test hook: runs `body` in place of the named command's own body (an empty
// function restores it). Kind, arguments and decoding stay the table's.
void set_body_for_testing(std::string_view name, std::function<Answer(const CommandContext&)> body);

}  // namespace hl::ui_commands
