/*
 * Carries out the command words that control the PC: volume keys, media playback, locking and
 * power. media_key_action and in_app_action look the word up and pick the step; media and lock
 * steps run on the caller's thread, so their outcome goes back to it. Power actions are checked
 * first, then run on a detached thread after a delay, where a failure can only reach the console.
 * Successful steps print the platform's record if there is one.
 */
#include "commands/actions.hpp"

#include <system_error>
#include <thread>

#include "core/command_words.hpp"
#include "lib/threads.hpp"
#include "logging/console.hpp"

namespace hl {

namespace {

std::string code_error(std::string_view what, const platform::ActionCode& code) {
  return std::string(what) + " failed (" + code + ")";
}

// The record of an action a desktop service carried out; the journal keeps its
// own.
void record_action(std::string_view word, const platform::ActionRecord& record) {
  if (!record.empty()) out_line(prefixed(emoji::pc, "PC action " + std::string(word) + ": " + record));
}

// A failure is only returned, not printed, so that the caller decides where it is told. `word`
// names the action in the record, `what` the operation in the error: a failed restart reads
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

std::expected<void, std::string> power_shutdown() {
  // Comes before the request, which needs the privilege; only the request's own result is
  // reported.
  platform::enable_shutdown_privilege();
  return recorded("shutdown", "shutdown", platform::initiate_shutdown(false));
}

std::expected<void, std::string> power_restart() {
  platform::enable_shutdown_privilege();
  return recorded("restart", "shutdown", platform::initiate_shutdown(true));
}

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
  // An empty action is passed over, not called.
  if (!action) return;
  if (auto r = action(); !r) err_line("❌ " + name + ": " + r.error());
}

std::expected<void, std::string> spawn_power_action(std::string name, PowerAction action,
                                                    std::chrono::milliseconds delay) {
  // The thread outlives this call, so it owns the name and the action instead of referring to
  // them. Success here means only that the thread started.
  auto started = try_spawn_detached("power action", [name = std::move(name), action = std::move(action), delay] {
    run_power_action(name, action, delay);
  });
  if (!started) return std::unexpected("The power action could not be started: " + started.error() + ".");
  return {};
}

MediaOutcome media_key_action(std::string_view word) {
  // Serves both a word that is not found and one that is found but belongs to another kind of
  // action, such as lock.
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

MediaOutcome smtc_media_control(std::string_view operation, const MediaSessionSource& source) {
  platform::ActionRecord record;
  // Three outcomes: an error when the session or a call fails, false when the player refuses, true
  // when it accepts.
  auto run = [&]() -> std::expected<bool, std::string> {
    auto session = source();
    if (!session) return std::unexpected(session.error());
    platform::MediaSession& s = **session;
    // Kept outside the lambda because the session is gone by the time the record is printed.
    record = s.record();
    if (operation == "next") return s.try_skip_next();
    if (operation == "prev") return s.try_skip_previous();
    if (operation == "playpause") {
      auto toggled = s.try_toggle_play_pause();
      // An error or an accepted toggle is final; only a refusal goes on to the explicit request
      // below.
      if (!toggled || *toggled) return toggled;
      // The toggle was refused: ask for the opposite of what the session is doing.
      auto status = s.playback_status();
      if (!status) return std::unexpected(status.error());
      // Any status other than playing, such as paused, leads to play.
      return *status == platform::MediaSession::kPlaying ? s.try_pause() : s.try_play();
    }
    return false;
  };
  auto result = run();
  if (!result) {
    err_line("⚠️ SMTC " + std::string(operation) + " failed (nothing playing?): " + result.error());
    return std::unexpected(result.error());
  }
  // An operation outside the three names also ends here, since the lambda gives false for it.
  if (!*result) return std::unexpected("The media player refused to " + std::string(operation) + ".");
  record_action("media " + std::string(operation), record);
  return {};
}

std::expected<void, std::string> in_app_action(std::string_view word) {
  // What can be known before the answer is asked before it (possible, with
  // its argument): the action runs after the phone has its reply, and then
  // nobody hears its failure.
  struct Power {
    Command command;
    std::string_view line;
    std::expected<void, std::string> (*action)();
    std::string_view what;  // the failure's first word
    // Takes `second` as its argument, so one check serves two commands: suspend_possible(false)
    // for sleep, suspend_possible(true) for hibernate.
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
  // Locking has no delay and no thread, so its real result reaches the caller.
  if (found->command == Command::lock) {
    out_line("🔒 PC Control: Lock PC");
    return recorded("lock", "lock", platform::lock_workstation());
  }
  for (const auto& p : kPower) {
    if (p.command != found->command) continue;
    out_line(p.line);
    // Asked on the caller's thread, while the refusal can still be returned; no thread is started
    // then.
    if (auto can = p.possible(p.second); !can) return std::unexpected(code_error(p.what, can.error()));
    return spawn_power_action(std::string(found->word), p.action);
  }
  // Reached by known words that are neither lock nor in the table, such as the volume ones.
  return std::unexpected(std::string("Unknown command"));
}

}  // namespace hl
