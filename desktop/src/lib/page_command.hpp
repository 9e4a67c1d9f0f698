#pragma once

// What a page command is, for the modules that serve page commands: each
// feature declares the whole row of each of its commands (name, kind,
// arguments, where it runs, how long the page waits, body) as a PageCommands
// table, and app/ registers them with the dispatcher (ui_commands/). A command
// without a body answers "<name> is not available in this build yet."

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

namespace hl {

using ArgValue = std::variant<std::string, bool, std::optional<bool>, std::uint32_t, float, std::vector<std::string>,
                              std::optional<std::vector<std::string>>>;

// The decoded arguments of one call, in the order the table lists them.
class Args {
 public:
  Args() = default;
  explicit Args(std::vector<ArgValue> values) : values_(std::move(values)) {}

  const std::string& str(std::size_t i) const { return std::get<std::string>(values_.at(i)); }
  bool boolean(std::size_t i) const { return std::get<bool>(values_.at(i)); }
  std::optional<bool> opt_boolean(std::size_t i) const { return std::get<std::optional<bool>>(values_.at(i)); }
  std::uint32_t u32(std::size_t i) const { return std::get<std::uint32_t>(values_.at(i)); }
  float number(std::size_t i) const { return std::get<float>(values_.at(i)); }
  const std::vector<std::string>& strings(std::size_t i) const {
    return std::get<std::vector<std::string>>(values_.at(i));
  }
  const std::optional<std::vector<std::string>>& opt_strings(std::size_t i) const {
    return std::get<std::optional<std::vector<std::string>>>(values_.at(i));
  }
  std::size_t size() const { return values_.size(); }

 private:
  std::vector<ArgValue> values_;
};

// A body's answer: the JSON text of its value, or its error text.
using Answer = std::expected<std::string, std::string>;

struct CommandContext {
  std::string_view name;
  const Args& args;
  const AppState& state;  // the managed state (empty fields before start-up stores it)
};

// A feature's rows name its functions (a lambda holding the feature's state
// where the body needs it); a test registers a row whose body holds what the
// test records.
using Body = std::function<Answer(const CommandContext&)>;

enum class PageKind { sync, async };

// Where an asynchronous body runs: as a task of the shared runtime; on its
// blocking pool (a body that blocks on the platform, files or the network);
// or on a thread of its own, for a body that may wait for many seconds and
// must not hold one of the few threads every other command shares.
enum class PageRuns { as_task, on_pool, on_own_thread };

// How long the page waits for a command's answer. This column is the one
// place that says so: the page asks for it (command_limits) rather than keep
// a list of its own. A command that waits for the user (a picker) or installs
// runs on a thread of its own even when it is synchronous, so the commands
// queued behind it on the window thread (the secure store's) are not held up
// while a dialog is open.
enum class PageLimit {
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

// Whether the body reads the managed AppState.
inline constexpr bool kState = true;
inline constexpr bool kNoState = false;

// One page command, whole.
struct PageCommand {
  std::string_view name;
  PageKind kind;
  std::span<const ArgSpec> args;  // decoded in this order
  bool uses_state;                // the body reads the managed AppState
  PageRuns runs;               // asynchronous bodies only; synchronous ones run on the window thread
  PageLimit limit = PageLimit::prompt;
  Body body = nullptr;
};
using PageCommands = std::vector<PageCommand>;

}  // namespace hl
