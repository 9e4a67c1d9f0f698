#include "ui_commands/dispatcher.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/global.hpp"
#include "core/json.hpp"
#include "lib/globals.hpp"
#include "lib/runtime.hpp"

namespace hl::ui_commands {
namespace {

using T = ArgType;

// Argument lists, named by their keys.
constexpr ArgSpec kKey[] = {{"key", T::string}};
constexpr ArgSpec kKeyValue[] = {{"key", T::string}, {"value", T::string}};
constexpr ArgSpec kPickFolder[] = {{"pickFolder", T::boolean}};
constexpr ArgSpec kMessage[] = {{"message", T::string}};
constexpr ArgSpec kTransferId[] = {{"transferId", T::string}};
constexpr ArgSpec kOrder[] = {{"order", T::string_array}};
constexpr ArgSpec kKeys[] = {{"keys", T::string_array}};
constexpr ArgSpec kSignedOut[] = {{"signedOut", T::boolean}};
constexpr ArgSpec kFilename[] = {{"filename", T::string}};
constexpr ArgSpec kRename[] = {{"filename", T::string}, {"newName", T::string}};
constexpr ArgSpec kTheme[] = {{"theme", T::string}};
constexpr ArgSpec kOn[] = {{"on", T::boolean}};
constexpr ArgSpec kUid[] = {{"uid", T::u32}};
constexpr ArgSpec kPerform[] = {{"uid", T::u32}, {"positive", T::boolean}};
constexpr ArgSpec kEnabled[] = {{"enabled", T::boolean}};
constexpr ArgSpec kBundleId[] = {{"bundleId", T::string}};
constexpr ArgSpec kVolume[] = {{"volume", T::number}};
constexpr ArgSpec kJwtUser[] = {{"jwt", T::string}, {"userId", T::string}};
constexpr ArgSpec kDeviceId[] = {{"deviceId", T::string}};
constexpr ArgSpec kSetting[] = {{"key", T::string}, {"value", T::boolean}};
constexpr ArgSpec kOptEnabled[] = {{"enabled", T::optional_boolean}};
constexpr ArgSpec kUserId[] = {{"userId", T::string}};
constexpr ArgSpec kCommand[] = {{"command", T::string}};
constexpr ArgSpec kId[] = {{"id", T::string}};
constexpr ArgSpec kSendFiles[] = {{"userId", T::string},
                                  {"targetDeviceUuid", T::string},
                                  {"supabaseJwt", T::string},
                                  {"presetPaths", T::optional_string_array},
                                  {"pickFolder", T::optional_boolean}};
constexpr std::span<const ArgSpec> kNone{};

constexpr Kind S = Kind::sync;
constexpr Kind A = Kind::async;
constexpr bool kState = true;
constexpr bool kNoState = false;
constexpr Runs kRuns = Runs::as_task;
constexpr Runs kBlocks = Runs::on_pool;
constexpr Runs kWaits = Runs::on_own_thread;
constexpr Limit kSlow = Limit::slow;
constexpr Limit kUser = Limit::unlimited;

// name, kind, arguments, receives the managed state, where it runs, and how
// long the page waits when that is not prompt (the bodies come from the
// features: register_commands)
constexpr CommandEntry kTable[] = {
    {"secure_get", S, kKey, kNoState, kRuns},
    {"secure_set", S, kKeyValue, kNoState, kRuns},
    {"secure_remove", S, kKey, kNoState, kRuns},
    {"forget_session", S, kKeys, kNoState, kRuns},
    {"pick_paths", S, kPickFolder, kNoState, kRuns, kUser},
    {"log_ui_error", S, kMessage, kNoState, kRuns},
    {"get_outgoing", S, kNone, kNoState, kRuns},
    {"pause_outgoing", S, kTransferId, kNoState, kRuns},
    {"resume_outgoing", S, kTransferId, kNoState, kRuns},
    {"cancel_outgoing", S, kTransferId, kNoState, kRuns},
    {"reorder_outgoing", S, kOrder, kNoState, kRuns},
    {"take_pending_send", S, kNone, kNoState, kRuns},
    {"set_signed_out", S, kSignedOut, kNoState, kRuns},
    {"get_receive_dir", S, kNone, kNoState, kRuns},
    {"pick_receive_dir", S, kNone, kState, kRuns, kUser},
    {"reset_receive_dir", S, kNone, kState, kRuns},
    {"open_receive_dir", S, kNone, kNoState, kRuns},
    {"open_received_file", S, kFilename, kNoState, kRuns},
    {"show_in_folder", S, kFilename, kNoState, kRuns},
    {"file_properties", S, kFilename, kNoState, kRuns},
    {"rename_received_file", S, kRename, kNoState, kRuns},
    {"open_support_logs", S, kNone, kNoState, kRuns},
    {"open_network_settings", S, kNone, kNoState, kRuns},
    {"set_ui_theme", S, kTheme, kNoState, kRuns},
    {"get_early_access_updates", S, kNone, kNoState, kRuns},
    {"set_early_access_updates", S, kOn, kState, kRuns},
    {"ancs_enable", S, kNone, kNoState, kRuns},
    {"ancs_disable", S, kNone, kNoState, kRuns},
    {"ancs_forget", S, kNone, kNoState, kRuns},
    {"ancs_dismiss", S, kUid, kNoState, kRuns},
    {"ancs_perform", S, kPerform, kNoState, kRuns},
    {"ancs_clear_all", S, kNone, kNoState, kRuns},
    {"ancs_resync", S, kNone, kNoState, kRuns},
    {"ancs_get_status", S, kNone, kNoState, kRuns},
    {"set_ancs_toasts", S, kEnabled, kNoState, kRuns},
    {"ancs_get_notifications", S, kNone, kNoState, kRuns},
    {"lookup_app_icon", A, kBundleId, kNoState, kBlocks, kSlow},
    {"stop_mirror", A, kNone, kNoState, kRuns},
    {"get_mirror_status", A, kNone, kNoState, kRuns},
    {"set_mirror_volume", A, kVolume, kNoState, kRuns},
    {"get_mirror_viewer_token", A, kNone, kNoState, kRuns},
    {"check_for_updates", A, kNone, kNoState, kBlocks, kSlow},
    {"update_prefetch", A, kNone, kNoState, kBlocks, kUser},
    {"update_install_now", A, kNone, kNoState, kBlocks, kUser},
    {"download_and_install_update", A, kNone, kNoState, kBlocks, kUser},
    {"release_notes", A, kNone, kNoState, kBlocks, kSlow},
    {"publish_device_key", A, kJwtUser, kState, kBlocks, kSlow},
    {"forget_deleted_account", A, kNone, kNoState, kBlocks, kSlow},
    {"unpair_device", A, kDeviceId, kNoState, kRuns},
    {"get_settings", A, kNone, kState, kRuns},
    {"update_settings", A, kSetting, kState, kBlocks},
    {"set_minimize_to_tray", A, kEnabled, kState, kBlocks},
    {"toggle_clipboard_sync", A, kOptEnabled, kState, kBlocks},
    {"enable_autostart", A, kNone, kState, kBlocks},
    {"disable_autostart", A, kNone, kState, kBlocks},
    {"sync_autostart_status", A, kNone, kState, kBlocks},
    {"setup_helper", A, kNone, kNoState, kBlocks, kUser},
    {"helper_status", A, kNone, kNoState, kBlocks, kSlow},
    {"helper_current", A, kNone, kNoState, kWaits, kSlow},  // up to 18 s while the helper's service starts
    {"write_helper_config", A, kUserId, kState, kBlocks},
    {"clear_helper_config", A, kNone, kNoState, kBlocks},
    {"execute_command", A, kCommand, kNoState, kBlocks, kSlow},
    {"send_test_push", A, kNone, kNoState, kBlocks, kSlow},
    {"get_pc_name", A, kNone, kState, kRuns},
    {"get_os_info", A, kNone, kNoState, kBlocks},
    {"get_network_state", A, kNone, kNoState, kBlocks},
    {"get_server_status", A, kNone, kState, kRuns},
    {"get_connection_status", A, kNone, kState, kRuns},
    {"get_connected_device_info", A, kNone, kNoState, kRuns},
    {"get_paired_devices", A, kNone, kNoState, kRuns},
    {"get_pairing_qr", A, kNone, kState, kRuns},
    {"generate_qr_code", A, kNone, kState, kRuns},
    {"get_dashboard_stats", A, kNone, kNoState, kRuns},
    {"get_transfer_stats", A, kNone, kNoState, kRuns},
    {"command_limits", A, kNone, kNoState, kRuns},
    {"get_recent_activity", A, kNone, kNoState, kRuns},
    {"clear_recent_activity", A, kNone, kNoState, kRuns},
    {"get_transfer_history", A, kNone, kNoState, kRuns},
    {"clear_transfer_history", A, kNone, kNoState, kRuns},
    {"remove_transfer_record", A, kId, kNoState, kRuns},
    {"send_files_to_device", A, kSendFiles, kState, kBlocks, kUser},
};

constexpr std::size_t kShortestName = 10;
constexpr std::size_t kLongestName = 27;

consteval bool table_names_fit() {
  for (const CommandEntry& e : kTable)
    if (e.name.size() < kShortestName || e.name.size() > kLongestName) return false;
  return true;
}
static_assert(std::size(kTable) == 81, "the page's command interface has 81 commands");
static_assert(table_names_fit(), "the length filter of find_command must cover every name");

// --- the window thread -----------------------------------------------------------

class WindowThread {
 public:
  WindowThread() : thread_([this](std::stop_token stop) { run(stop); }) {}

  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    ready_.notify_one();
  }

  bool is_current() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run(std::stop_token stop) {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        if (!ready_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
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

// The registered bodies, by name (the names are the table's own texts).
Global<std::vector<PageCommand>> COMMAND_BODIES;

using BodyOverride = std::function<Answer(const CommandContext&)>;
Global<std::vector<std::pair<std::string, BodyOverride>>> BODY_OVERRIDES;

BodyOverride override_for(std::string_view name) {
  return BODY_OVERRIDES.read([&](const auto& list) -> BodyOverride {
    for (const auto& [n, fn] : list)
      if (n == name) return fn;
    return {};
  });
}

// --- decoding ----------------------------------------------------------------------

template <class V>
std::expected<V, std::string> read_as(const nlohmann::ordered_json& value) {
  V out{};
  if (auto r = json_detail::read_value(value, &json_detail::read_erased<V>, &out); !r)
    return std::unexpected(std::move(r.error()));
  return out;
}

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
      return ArgValue(static_cast<float>(*d));
    }
    case T::string_array: return wrap(read_as<std::vector<std::string>>(*value));
    case T::optional_string_array:
      if (!value) return ArgValue(std::optional<std::vector<std::string>>());
      return wrap(read_as<std::optional<std::vector<std::string>>>(*value));
  }
  return std::unexpected(std::string("unknown argument type"));
}

bool optional_type(ArgType type) { return type == T::optional_boolean || type == T::optional_string_array; }

std::string arg_error(std::string_view name, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: " + std::string(reason);
}

// --- running -------------------------------------------------------------------------

void answer_with(const platform::CommandCall& call, Answer answer) {
  if (answer)
    call.answer({true, answer->empty() ? std::string("null") : std::move(*answer)});
  else
    call.answer({false, std::move(answer.error())});
}

Answer run_body(const CommandEntry& entry, const Args& args) {
  BodyOverride replaced = override_for(entry.name);
  const Body body = body_of(entry);
  if (!body && !replaced) return std::unexpected(not_available_text(entry.name));
  AppState state = entry.uses_state ? MANAGED_STATE.get() : AppState{};
  try {
    CommandContext context{entry.name, args, state};
    return replaced ? replaced(context) : body(context);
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

std::span<const CommandEntry> command_table() { return kTable; }

std::string_view limit_text(Limit limit) {
  switch (limit) {
    case Limit::prompt: return "prompt";
    case Limit::slow: return "slow";
    case Limit::unlimited: return "unlimited";
  }
  return "prompt";
}

std::string command_limits_json() {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const CommandEntry& e : kTable)
    if (e.limit != Limit::prompt) out[std::string(e.name)] = std::string(limit_text(e.limit));
  return out.dump();
}

void register_commands(const PageCommands& bodies) {
  for (const PageCommand& c : bodies) {
    const CommandEntry* entry = find_command(c.name);
    if (!entry) {
      std::fprintf(stderr, "❌ the page command %.*s is not in the command table\n", static_cast<int>(c.name.size()),
                   c.name.data());
      std::fflush(stderr);
      std::_Exit(1);
    }
    COMMAND_BODIES.update([&](std::vector<PageCommand>& list) {
      std::erase_if(list, [&](const PageCommand& p) { return p.name == entry->name; });
      list.push_back({entry->name, c.body});
    });
  }
}

Body body_of(const CommandEntry& entry) {
  return COMMAND_BODIES.read([&](const std::vector<PageCommand>& list) -> Body {
    for (const PageCommand& p : list)
      if (p.name == entry.name) return p.body;
    return nullptr;
  });
}

const CommandEntry* find_command(std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  for (const CommandEntry& e : kTable)
    if (e.name.size() == name.size() && e.name == name) return &e;
  return nullptr;
}

std::string not_available_text(std::string_view name) {
  return std::string(name) + " is not available in this build yet.";
}

std::expected<Args, std::string> decode_args(const CommandEntry& entry, const platform::CommandCall& call) {
  if (entry.args.empty()) return Args{};
  if (call.raw) {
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
      std::function<void()> body = [entry, call, args = std::move(*args)] { answer_with(call, run_body(*entry, args)); };
      if (entry->runs == Runs::on_pool) {
        spawn_blocking(std::move(body));
        return;
      }
      if (auto started = try_spawn_detached("command wait", std::move(body)); !started)
        call.answer({false, "The command " + std::string(entry->name) + " could not start: " + started.error() + "."});
    });
  } else {
    spawn_async([entry, call = std::move(call)] { run_call(*entry, call); });
  }
  return true;
}

void set_managed_state(AppState state) { MANAGED_STATE.set(std::move(state)); }
AppState managed_state() { return MANAGED_STATE.get(); }

bool on_window_thread() { return window_thread().is_current(); }

void post_to_window_thread(std::function<void()> fn) { window_thread().post(std::move(fn)); }

void set_body_for_testing(std::string_view name, std::function<Answer(const CommandContext&)> body) {
  BODY_OVERRIDES.update([&](auto& list) {
    std::erase_if(list, [&](const auto& entry) { return entry.first == name; });
    if (body) list.emplace_back(std::string(name), std::move(body));
  });
}

}  // namespace hl::ui_commands
