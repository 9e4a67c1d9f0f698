/*
 * Keeps the table of page commands and carries each call from its name to one reply.
 * invoke_handler looks up the row, then picks a thread from the row's kind, limit and runs values;
 * there the arguments are decoded from JSON, the body runs and its result goes back through the
 * call's answer function. Calls in flight hold a pointer to their row, so rows may be replaced in
 * place but not moved or removed. Registration and set_managed_state come first, because lookups
 * walk the table without a lock.
 */
#include "ui_commands/dispatcher.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <algorithm>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/global.hpp"
#include "core/json.hpp"
#include "lib/runtime.hpp"

namespace hl::ui_commands {
namespace {

using T = ArgType;

// Names outside these lengths are no command: find_command looks no further.
constexpr std::size_t kShortestName = 10;
// Both bounds are inclusive: a name of 27 characters registers, one of 28 stops the program in
// register_commands and is simply not found by find_command.
constexpr std::size_t kLongestName = 27;

// The registered rows (never removed: calls in flight hold their row).
std::deque<CommandEntry>& rows() {
  // Built on first use and never deleted, so threads still running at exit can go on reading their
  // rows.
  static auto* table = new std::deque<CommandEntry>();
  return *table;
}
// Guards changes to the rows and the body read in body_of. The functions that walk the table do
// not take it and rely on registration being finished.
std::mutex& rows_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

// --- the window thread -----------------------------------------------------------

class WindowThread {
 public:
  WindowThread() : thread_([this](std::stop_token stop) { run(stop); }) {}

  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    ready_.notify_one();
  }

  bool is_current() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run(std::stop_token stop) {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        // The wait gives false only when a stop is requested and the queue is empty, so functions
        // already queued still run before the loop ends.
        if (!ready_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs with the mutex released, so fn may itself post more work. An exception leaving fn
      // would end the process; run_body catches those of command bodies, other posted functions
      // must catch their own.
      fn();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> queue_;
  std::jthread thread_;  // last: started once the members above exist
};

// Never destroyed: like the window's own thread it lives until the process
// ends, so calls still queued at exit never meet a half-destroyed queue.
WindowThread& window_thread() {
  static WindowThread* thread = new WindowThread();
  return *thread;
}

// The managed application state the page commands receive.
Global<AppState> MANAGED_STATE;

// --- decoding ----------------------------------------------------------------------

template <class V>
std::expected<V, std::string> read_as(const nlohmann::ordered_json& value) {
  V out{};
  if (auto r = json_detail::read_value(value, &json_detail::read_erased<V>, &out); !r)
    return std::unexpected(std::move(r.error()));
  return out;
}

// A null value means the key is absent. Only the two optional types accept that; the others
// dereference value, so decode_args must turn a missing key away first.
std::expected<ArgValue, std::string> read_arg(ArgType type, const nlohmann::ordered_json* value) {
  auto wrap = [](auto r) -> std::expected<ArgValue, std::string> {
    if (!r) return std::unexpected(std::move(r.error()));
    return ArgValue(std::move(*r));
  };
  switch (type) {
    case T::string: return wrap(read_as<std::string>(*value));
    case T::boolean: return wrap(read_as<bool>(*value));
    case T::optional_boolean:
      if (!value) return ArgValue(std::optional<bool>());
      return wrap(read_as<std::optional<bool>>(*value));
    case T::u32: return wrap(read_as<std::uint32_t>(*value));
    case T::number: {
      auto d = read_as<double>(*value);
      if (!d) return std::unexpected(std::move(d.error()));
      // Arguments carry numbers as float, so precision beyond that is lost here: 16777217 arrives
      // as 16777216.
      return ArgValue(static_cast<float>(*d));
    }
    case T::string_array: return wrap(read_as<std::vector<std::string>>(*value));
    case T::optional_string_array:
      if (!value) return ArgValue(std::optional<std::vector<std::string>>());
      return wrap(read_as<std::optional<std::vector<std::string>>>(*value));
  }
  return std::unexpected(std::string("unknown argument type"));
}

// Must match the null checks in read_arg: a type listed here without such a branch there would
// dereference null.
bool optional_type(ArgType type) { return type == T::optional_boolean || type == T::optional_string_array; }

std::string arg_error(std::string_view name, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: " + std::string(reason);
}

// --- running -------------------------------------------------------------------------

void answer_with(const platform::CommandCall& call, Answer answer) {
  // An empty success answer is sent as the text null, so a successful reply always has a payload.
  if (answer)
    call.answer({true, answer->empty() ? std::string("null") : std::move(*answer)});
  else
    call.answer({false, std::move(answer.error())});
}

Answer run_body(const CommandEntry& entry, const Args& args) {
  // Takes its own copy under the lock and calls it after the lock is gone, so a long body does not
  // hold up register_commands.
  const Body body = body_of(entry);
  if (!body) return std::unexpected(not_available_text(entry.name));
  AppState state = entry.uses_state ? MANAGED_STATE.get() : AppState{};
  // A throwing body becomes an error answer, so the call still gets its reply and the thread
  // running it survives.
  try {
    CommandContext context{entry.name, args, state};
    return body(context);
  } catch (const std::exception& e) {
    return std::unexpected("The command " + std::string(entry.name) + " failed: " + e.what() + ".");
  } catch (...) {
    return std::unexpected("The command " + std::string(entry.name) + " failed.");
  }
}

// Decodes, runs and answers; on whatever thread the entry's kind calls for.
void run_call(const CommandEntry& entry, const platform::CommandCall& call) {
  auto args = decode_args(entry, call);
  if (!args) {
    call.answer({false, std::move(args.error())});
    return;
  }
  answer_with(call, run_body(entry, *args));
}

}  // namespace

const std::deque<CommandEntry>& command_table() { return rows(); }

std::string_view limit_text(Limit limit) {
  switch (limit) {
    case Limit::prompt: return "prompt";
    case Limit::slow: return "slow";
    case Limit::unlimited: return "unlimited";
  }
  return "prompt";
}

// Prompt rows are left out, so a reader must take an absent name as prompt. With one slow row and
// the rest prompt the result holds a single key; with prompt rows alone it is {}.
std::string command_limits_json() {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const CommandEntry& e : rows())
    if (e.limit != Limit::prompt) out[std::string(e.name)] = std::string(limit_text(e.limit));
  return out.dump();
}

void register_commands(const PageCommands& commands) {
  std::lock_guard lock(rows_mutex());
  for (const PageCommand& c : commands) {
    if (c.name.size() < kShortestName || c.name.size() > kLongestName) {
      std::fprintf(stderr, "❌ the page command %.*s is outside the lengths find_command looks at\n",
                   static_cast<int>(c.name.size()), c.name.data());
      // _Exit runs no destructors or exit handlers and need not flush streams, so the message is
      // flushed by hand first.
      std::fflush(stderr);
      std::_Exit(1);
    }
    // Assigning to a found row keeps its address and place in the order, and push_back on a deque
    // leaves existing elements where they are. Pointers from find_command therefore stay valid
    // either way. For a name given twice, the later row wins.
    auto same = std::ranges::find(rows(), c.name, &CommandEntry::name);
    if (same != rows().end())
      *same = c;
    else
      rows().push_back(c);
  }
}

Body body_of(const CommandEntry& entry) {
  std::lock_guard lock(rows_mutex());
  return entry.body;
}

const CommandEntry* find_command(std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  for (const CommandEntry& e : rows())
    if (e.name.size() == name.size() && e.name == name) return &e;
  return nullptr;
}

std::string not_available_text(std::string_view name) {
  return std::string(name) + " is not available in this build yet.";
}

std::expected<Args, std::string> decode_args(const CommandEntry& entry, const platform::CommandCall& call) {
  // A command without arguments ignores its payload, so even a bytes payload is accepted here.
  if (entry.args.empty()) return Args{};
  if (call.raw) {
    // No key can be looked up in a bytes payload, so the error names the first declared one.
    const std::string_view key = entry.args.front().key;
    return std::unexpected(arg_error(entry.name, key,
                                     "command " + std::string(entry.name) + " expected a value for key " +
                                         std::string(key) + " but the IPC call used a bytes payload"));
  }
  auto parsed = parse_json(call.args_json);
  if (!parsed || !parsed->is_object()) {
    // The shell always hands over an object; anything else reads as no keys at all.
    parsed = nlohmann::ordered_json::object();
  }
  std::vector<ArgValue> values;
  values.reserve(entry.args.size());
  // Values are pushed in the order of entry.args, so value i belongs to spec i. Keys the entry
  // does not declare are ignored.
  for (const ArgSpec& spec : entry.args) {
    auto it = parsed->find(std::string(spec.key));
    const nlohmann::ordered_json* value = it == parsed->end() ? nullptr : &*it;
    if (!value && !optional_type(spec.type))
      return std::unexpected(arg_error(entry.name, spec.key,
                                       "command " + std::string(entry.name) + " missing required key " +
                                           std::string(spec.key)));
    auto v = read_arg(spec.type, value);
    if (!v) return std::unexpected(arg_error(entry.name, spec.key, v.error()));
    values.push_back(std::move(*v));
  }
  return Args(std::move(values));
}

bool invoke_handler(platform::CommandCall call) {
  const CommandEntry* entry = find_command(call.name);
  if (!entry) return false;
  // A call without an answer function gets one that does nothing, so the paths below can answer
  // without checking.
  if (!call.answer) call.answer = [](platform::CommandReply) {};
  if (entry->kind == Kind::sync && entry->limit == Limit::unlimited) {
    // A dialog may stay open for minutes: not on the window thread, where
    // every other synchronous command would wait behind it.
    auto started = try_spawn_detached("command wait", [entry, call] { run_call(*entry, call); });
    if (!started) call.answer({false, "The command " + std::string(entry->name) + " could not start: " + started.error() + "."});
  } else if (entry->kind == Kind::sync) {
    window_thread().post([entry, call = std::move(call)] { run_call(*entry, call); });
  } else if (entry->runs != Runs::as_task) {
    spawn_async([entry, call = std::move(call)]() mutable {
      // Decoding belongs to the task; the body's blocking work to the pool or its own thread.
      auto args = decode_args(*entry, call);
      if (!args) {
        call.answer({false, std::move(args.error())});
        return;
      }
      // The decoded arguments move into the closure, while the call is copied so that a failed
      // thread start below can still be answered.
      std::function<void()> body = [entry, call, args = std::move(*args)] { answer_with(call, run_body(*entry, args)); };
      // A body that waits long gets its own thread instead, so it does not occupy one of the
      // pool's.
      if (entry->runs == Runs::on_pool) {
        spawn_blocking(std::move(body));
        return;
      }
      if (auto started = try_spawn_detached("command wait", std::move(body)); !started)
        call.answer({false, "The command " + std::string(entry->name) + " could not start: " + started.error() + "."});
    });
  } else {
    // Decoding and body both run inside the task here, so this path is for bodies that do not
    // block.
    spawn_async([entry, call = std::move(call)] { run_call(*entry, call); });
  }
  return true;
}

// run_body fetches the state afresh for each call that uses it, so a new value reaches the calls
// whose bodies start later.
void set_managed_state(AppState state) { MANAGED_STATE.set(std::move(state)); }
AppState managed_state() { return MANAGED_STATE.get(); }

bool on_window_thread() { return window_thread().is_current(); }

// Returns without waiting for fn. Code already on the window thread must not block until fn has
// run, as fn cannot start before that code returns.
void post_to_window_thread(std::function<void()> fn) { window_thread().post(std::move(fn)); }

}  // namespace hl::ui_commands
