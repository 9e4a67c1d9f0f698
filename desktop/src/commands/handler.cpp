/*
 * Turns a command word into an action on the PC, both for the phone's POST /command and for the
 * page's execute_command. The two entry points meet in in_app_action for lock and power words and
 * in media_key_action for media and volume words; only the phone's path tries the helper first for
 * a power word. A power word is checked on the calling thread and then run on a detached thread
 * after a delay, so the reply can leave before the PC goes down. Failures travel as plain text in
 * std::expected, and the phone finds them in the body of a reply whose status is 200.
 */
#include "commands/handler.hpp"
#include "commands/feature.hpp"

#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/command_words.hpp"
#include "core/json.hpp"
#include "helper_client/feature.hpp"
#include "lib/globals.hpp"
#include "lib/account.hpp"
#include "lib/account_steps.hpp"
#include "lib/text.hpp"
#include "lib/threads.hpp"
#include "logging/console.hpp"
#include "mirror/feature.hpp"

namespace hl {

// ---- the actions on the PC ------------------------------------------------

namespace {

// Puts a platform code into the common failure text: "suspend" with the code "CanSuspend no" gives
// "suspend failed (CanSuspend no)".
std::string code_error(std::string_view what, const platform::ActionCode& code) {
  return std::string(what) + " failed (" + code + ")";
}

// The record of an action a desktop service carried out; the journal keeps its
// own.
void record_action(std::string_view word, const platform::ActionRecord& record) {
  if (!record.empty()) out_line(prefixed(emoji::pc, "PC action " + std::string(word) + ": " + record));
}

// Turns a platform result into this file's form. `word` names the action in the record and `what`
// starts the failure text, and the two can differ: a restart is recorded as "restart" but fails as
// "shutdown failed (...)".
template <typename Result>
std::expected<void, std::string> recorded(std::string_view word, std::string_view what, const Result& r) {
  if (!r) return std::unexpected(code_error(what, r.error()));
  record_action(word, *r);
  return {};
}

// A sound server that did not take the step says why, on the console and to
// the caller.
MediaOutcome volume_key(std::string_view word, std::uint8_t key) {
  auto r = platform::press_key(key);
  if (!r) {
    say_warn(std::string(word) + ": " + r.error());
    return std::unexpected(r.error());
  }
  record_action(word, *r);
  return {};
}

}  // namespace

// Acts at once on the calling thread; the delay comes from run_power_action. When in_app_action
// starts it, the caller already has its answer, so an error returned here is only printed.
std::expected<void, std::string> power_shutdown() {
  platform::enable_shutdown_privilege();
  return recorded("shutdown", "shutdown", platform::initiate_shutdown(false));
}

// The flag is what separates a restart from a shutdown; both report failure with the word
// "shutdown".
std::expected<void, std::string> power_restart() {
  platform::enable_shutdown_privilege();
  return recorded("restart", "shutdown", platform::initiate_shutdown(true));
}

// Sleep and hibernate share one platform call: false suspends, true hibernates.
std::expected<void, std::string> power_sleep() {
  platform::enable_shutdown_privilege();
  return recorded("sleep", "suspend", platform::set_suspend_state(false));
}

std::expected<void, std::string> power_hibernate() {
  platform::enable_shutdown_privilege();
  return recorded("hibernate", "suspend", platform::set_suspend_state(true));
}

void run_power_action(const std::string& name, const PowerAction& action, std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  // Calling an empty std::function would throw, so an empty action ends quietly once the delay is
  // over.
  if (!action) return;
  if (auto r = action(); !r) err_line("❌ " + name + ": " + r.error());
}

std::expected<void, std::string> spawn_power_action(std::string name, PowerAction action,
                                                    std::chrono::milliseconds delay) {
  // The name and the action are moved into the thread's own closure because the thread outlives
  // this call. Anything the action holds by reference must live until it has run.
  auto started = try_spawn_detached("power action", [name = std::move(name), action = std::move(action), delay] {
    run_power_action(name, action, delay);
  });
  if (!started) return std::unexpected("The power action could not be started: " + started.error() + ".");
  return {};
}

// Picks the step by the command the word stands for. Words that are not in the table and known
// words of another sort, such as "lock", end in the same refusal.
MediaOutcome media_key_action(std::string_view word) {
  const MediaOutcome unknown = std::unexpected(std::string("Unknown command"));
  const auto found = find_command_word(word);
  if (!found) return unknown;
  switch (found->command) {
    case Command::volume_up: return volume_key(word, 0xAF);
    case Command::volume_down: return volume_key(word, 0xAE);
    case Command::media_mute: return volume_key(word, 0xAD);
    case Command::media_next: return smtc_media_control("next");
    case Command::media_prev: return smtc_media_control("prev");
    case Command::media_playpause: return smtc_media_control("playpause");
    default: return unknown;
  }
}

// Has three outcomes. An error, from the source or from a step, is printed and returned. A plain
// false is a refusal and is returned as a sentence without a console line. True is recorded if the
// session gave a record.
MediaOutcome smtc_media_control(std::string_view operation, const MediaSessionSource& source) {
  platform::ActionRecord record;
  auto run = [&]() -> std::expected<bool, std::string> {
    auto session = source();
    if (!session) return std::unexpected(session.error());
    platform::MediaSession& s = **session;
    // Copied out before the step because the session is destroyed when the lambda returns, while
    // the record is printed after that.
    record = s.record();
    if (operation == "next") return s.try_skip_next();
    if (operation == "prev") return s.try_skip_previous();
    if (operation == "playpause") {
      auto toggled = s.try_toggle_play_pause();
      // Both an error and a success end here; only a toggle that answered false goes on to the
      // status.
      if (!toggled || *toggled) return toggled;
      // The toggle was refused: ask for the opposite of what the session is doing.
      auto status = s.playback_status();
      if (!status) return std::unexpected(status.error());
      return *status == platform::MediaSession::kPlaying ? s.try_pause() : s.try_play();
    }
    // An operation outside the three counts as a refusal: "stop" ends as "The media player refused
    // to stop."
    return false;
  };
  auto result = run();
  if (!result) {
    err_line("⚠️ SMTC " + std::string(operation) + " failed (nothing playing?): " + result.error());
    return std::unexpected(result.error());
  }
  if (!*result) return std::unexpected("The media player refused to " + std::string(operation) + ".");
  record_action("media " + std::string(operation), record);
  return {};
}

std::expected<void, std::string> in_app_action(std::string_view word) {
  // What can be known before the answer is asked before it (possible, with
  // its argument): the action runs after the phone has its reply, and then
  // nobody hears its failure.
  struct Power {
    // One row ties a power word to its console line, its action and its check. `second` is the
    // argument of the check and must match what the action does: suspend_possible(true) asks about
    // hibernating, shutdown_possible(true) about restarting.
    Command command;
    std::string_view line;
    std::expected<void, std::string> (*action)();
    std::string_view what;  // the failure's first word
    std::expected<void, platform::ActionCode> (*possible)(bool);
    bool second;  // reboot, hibernate
  };
  static constexpr Power kPower[] = {
      {Command::sleep, "💤 PC Control: Sleep", power_sleep, "suspend", platform::suspend_possible, false},
      {Command::hibernate, "❄️ PC Control: Hibernate", power_hibernate, "suspend", platform::suspend_possible, true},
      {Command::restart, "🔄️ PC Control: Restart", power_restart, "shutdown", platform::shutdown_possible, true},
      {Command::shutdown, "🔴 PC Control: Shutdown", power_shutdown, "shutdown", platform::shutdown_possible, false},
  };
  const auto found = find_command_word(word);
  if (!found) return std::unexpected(std::string("Unknown command"));
  // The lock needs no thread or delay, as the PC stays up to send the reply, so its real result
  // goes back to the caller.
  if (found->command == Command::lock) {
    out_line("🔒 PC Control: Lock PC");
    return recorded("lock", "lock", platform::lock_workstation());
  }
  for (const auto& p : kPower) {
    if (p.command != found->command) continue;
    // Printed before the check, so a word that is then turned down still shows in the console.
    out_line(p.line);
    if (auto can = p.possible(p.second); !can) return std::unexpected(code_error(p.what, can.error()));
    // The word is copied into a std::string because the thread outlives the caller's view. Success
    // from here on means that the thread has started, not that the PC has gone down.
    return spawn_power_action(std::string(found->word), p.action);
  }
  // Reached by words that are known but are neither the lock nor a power word, such as
  // "volume_up".
  return std::unexpected(std::string("Unknown command"));
}


// ---- the phone's words ------------------------------------------------------

namespace {

using server::error_reply;

// The kind of a known word; none for a word the PC does not know.
std::optional<CommandKind> kind_of(std::string_view word) {
  auto found = find_command_word(word);
  if (!found) return std::nullopt;
  return found->kind;
}

bool is_command(std::string_view word, Command command) {
  auto found = find_command_word(word);
  return found && found->command == command;
}

// A blocking call whose failure (an exception) counts as false.
template <class Fn>
bool guarded(Fn&& fn) {
  try {
    return fn();
  } catch (...) {
    return false;
  }
}

// A media word's outcome on the blocking pool; a failed task is refused too.
std::expected<void, std::string> media_outcome(std::string_view word) {
  try {
    return media_key_action(word);
  } catch (...) {
    return std::unexpected(std::string("The media action failed."));
  }
}

// Passes a sign-in token on to the window after two checks. The length limits are inclusive: 20
// and 200 characters pass, 19 and 201 do not. The account signed in on the PC must then be the one
// of the pairing; with no account signed in, the answer is also "different account". With no
// window to take the token the reply is success false with a null error. The console line shows
// the e-mail and the outcome, not the token.
RouteReply session_handoff(const CmdBody& body, const PairingSession& session) {
  const auto& token = body.token;
  if (!token || token->size() < kHandoffTokenMin || token->size() > kHandoffTokenMax || !is_hex(*token))
    return command_result_json(false, "bad token");
  auto account = account_user_id();
  if (!account || *account != session.user_id) return command_result_json(false, "different account");
  const bool applied = emit_session_handoff(nlohmann::json{{"token", *token}, {"uid", session.user_id}}.dump());
  out_line("🔑 Session handoff from " + printable(session.user_email, kShownFieldMax) + " (" + (applied ? "applied" : "no window") + ")");
  return command_result_json(applied, std::nullopt);
}

// Callers have already found the word in the table, so it is printed as it stands. For a power
// word, success means that the action has passed its check and is waiting out its delay.
RouteReply in_app(const std::string& cmd, std::optional<std::string_view> ran_by = std::nullopt) {
  auto r = in_app_action(cmd);
  if (!r) {
    err_line("❌ Command '" + cmd + "' failed: " + r.error());
    return command_result_json(false, r.error(), ran_by);
  }
  out_line("✅ Command '" + cmd + "' executed successfully");
  return command_result_json(true, std::nullopt, ran_by);
}

}  // namespace

RouteReply post_command(mirror::MirrorFeature& mirror, const CmdBody& body, const PairingSession& session,
                        const std::function<bool()>& still_waited) {
  const std::string& cmd = body.cmd;
  // Comes before the common console line because the hand-off prints a line of its own.
  if (is_command(cmd, Command::session_handoff)) return session_handoff(body, session);
  // The word is shown as sent, made printable: it comes from outside.
  const std::string shown = printable(cmd, kShownFieldMax);
  out_line("🖥️ Command '" + shown + "' from " + printable(session.user_email, kShownFieldMax));

  const auto kind = kind_of(cmd);
  if (is_command(cmd, Command::account_deleted)) {
    out_line("🗑️ Account deleted - signing out and forgetting the phone");
    // The helper's clean-up blocks and the phone is not kept waiting for it.
    run_account_deleted(CleanUp::in_background);
    return command_result_json(true, std::nullopt);
  }
  if (is_command(cmd, Command::phone_signed_out)) {
    run_account_transition(AccountTransition::phone_signed_out);
    out_line("📴 Phone signed out - notification mirroring off");
    return command_result_json(true, std::nullopt);
  }
  // The result of the stop is ignored: the phone gets success whether or not a session was
  // running.
  if (is_command(cmd, Command::mirror_stop)) {
    (void)mirror::stop_mirror(mirror);
    return command_result_json(true, std::nullopt);
  }
  if (kind == CommandKind::media) {
    const auto done = media_outcome(cmd);
    out_line((done ? "✅ media/volume '" : "⚠️ media/volume '") + cmd + "'");
    // The reason goes to the phone: it is the host's own sentence.
    return command_result_json(done.has_value(), done ? std::nullopt : std::optional<std::string>(done.error()));
  }
  if (kind == CommandKind::lock) return in_app(cmd);
  // The helper goes first because it can act while the PC is locked. If it says no or throws, the
  // word falls back to this program, but only if the phone still waits. An empty `still_waited`,
  // the default, counts as still waiting.
  if (kind == CommandKind::power) {
    if (guarded([&] { return helper_client::helper_power_request(cmd); })) {
      out_line("✅ Command '" + cmd + "' handed to Helper (works when locked)");
      return command_result_json(true, std::nullopt, "helper");
    }
    // Asking the helper took a while: a phone that stopped waiting meanwhile
    // has been told the word failed, and it is not carried out.
    if (still_waited && !still_waited()) {
      out_line("⌛ Command '" + cmd + "' from " + printable(session.user_email, kShownFieldMax) +
               " not carried out: the phone had stopped waiting for its answer");
      // Carries no ran_by, since neither the helper nor this program ran the word.
      return command_result_json(false, "the phone had stopped waiting");
    }
    out_line("↩️ Helper unavailable - running '" + cmd + "' in-app");
    return in_app(cmd, "desktop");
  }
  err_line("❌ Command '" + shown + "' failed: Unknown command");
  return command_result_json(false, "Unknown command");
}


// Compares ranges directly, which also works for bytes that are negative as char; passing those to
// std::isxdigit would be undefined. Empty text passes, so a caller that needs content must check
// the length itself, as session_handoff does.
bool is_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Two examples: false with "bad token" gives {"error":"bad token","success":false}; true with
// "helper" gives {"error":null,"ran_by":"helper","success":true}. An absent error is written as
// null, an absent ran_by is left out.
RouteReply command_result_json(bool success, std::optional<std::string> error, std::optional<std::string_view> ran_by) {
  // nlohmann::json keeps its keys in ascending order: error, ran_by, success.
  nlohmann::json body{{"error", error ? nlohmann::json(*error) : nlohmann::json(nullptr)}, {"success", success}};
  if (ran_by) body["ran_by"] = std::string(*ran_by);
  // The replace handler swaps invalid UTF-8 for the replacement character; the default would
  // throw, and error texts can come from outside this program.
  return {200, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

// True means that the event was sent to the window, not that the page has acted on it.
bool emit_session_handoff(const std::string& payload_json) {
  auto handle = APP_HANDLE.get();
  if (!handle) return false;
  handle->emit("hl:session-handoff", payload_json);
  return true;
}

// Failures take two forms here. A lock or power word that fails returns its error text; a media
// word that fails still returns JSON, with success false and without the reason.
std::expected<std::string, std::string> execute_command(std::string_view command) {
  out_line("🧪 Executing command: " + printable(command, kShownFieldMax));
  auto reply = [&](bool ok) {
    return nlohmann::json{{"command", command}, {"success", ok}}.dump(-1, ' ', false,
                                                                      nlohmann::json::error_handler_t::replace);
  };
  const auto kind = kind_of(command);
  if (kind == CommandKind::lock || kind == CommandKind::power) {
    if (auto r = in_app_action(command); !r) return std::unexpected(r.error());
    return reply(true);
  }
  if (kind == CommandKind::media) return reply(media_outcome(command).has_value());
  return std::unexpected(std::string("Unknown command"));
}

std::expected<std::string, std::string> execute_command_args(std::string_view args_json) {
  auto args = parse_json(args_json);
  // The order matters: indexing a JSON value of another type, such as an array, with a key would
  // throw, and indexing an object without the key would insert a null.
  if (!args || !args->is_object() || !args->contains("command") || !(*args)["command"].is_string())
    return std::unexpected(std::string("invalid args `command` for command `execute_command`: expected a string"));
  return execute_command((*args)["command"].get<std::string>());
}

namespace commands {
namespace {

// Index 0 is the first entry of kCommand below; the two must stay in step.
Answer body_execute_command(const CommandContext& c) { return execute_command(c.args.str(0)); }

}  // namespace

// The handler keeps a reference to `mirror`, so the feature must outlive the route table.
server::RouteTable routes(mirror::MirrorFeature& mirror) {
  using server::BodyKind, server::RouteProof;
  // A sealed command is small.
  return {{.id = server::Route::command, .name = "POST /command/{name}", .method = "POST",
           .segments = {"command", "{}"}, .exact = true, .body = BodyKind::envelope, .body_limit = 256 * 1024,
           .proof = RouteProof::sealed_command,
           .handler = [&mirror](const server::RouteContext&, const server::RoutedRequest& r,
                                const std::optional<PairingSession>& pairing) -> std::optional<server::LanReply> {
             // Without an opened command or a pairing there is nothing to carry out, and no reply
             // is made here. The request is copied into the callback below so that post_command
             // can ask again, after the helper's try, whether the phone still waits.
             if (!r.command || !pairing) return std::nullopt;
             return server::lan_reply(post_command(mirror, *r.command, *pairing,
                                                   [request = r.request] { return request->still_waited(); }));
           }}};
}

// The arguments of its commands, by their keys.
constexpr ArgSpec kCommand[] = {{"command", ArgType::string}};

// The one page command runs on the pool because its media words block while they talk to the
// player or the sound server.
PageCommands commands() {
  using enum PageKind;
  using enum PageRuns;
  using enum PageLimit;
  // name, kind, arguments, receives the managed state, where it runs, how long the page waits, body
  return {
      {"execute_command", async, kCommand, kNoState, on_pool, slow, body_execute_command},
  };
}

}  // namespace commands
}  // namespace hl
