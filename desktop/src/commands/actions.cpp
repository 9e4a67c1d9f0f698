#include "commands/actions.hpp"

#include <system_error>
#include <thread>

#include "core/command_words.hpp"
#include "lib/threads.hpp"
#include "logging/console.hpp"

namespace hl {

namespace {

std::string code_error(std::string_view what, platform::HostCode code) {
  return std::string(what) + " failed (" + std::to_string(code) + ")";
}

}  // namespace

std::expected<void, std::string> power_shutdown() {
  platform::enable_shutdown_privilege();
  if (auto r = platform::initiate_shutdown(false); !r) return std::unexpected(code_error("shutdown", r.error()));
  return {};
}

std::expected<void, std::string> power_restart() {
  platform::enable_shutdown_privilege();
  if (auto r = platform::initiate_shutdown(true); !r) return std::unexpected(code_error("shutdown", r.error()));
  return {};
}

std::expected<void, std::string> power_sleep() {
  platform::enable_shutdown_privilege();
  if (auto r = platform::set_suspend_state(false); !r) return std::unexpected(code_error("suspend", r.error()));
  return {};
}

std::expected<void, std::string> power_hibernate() {
  platform::enable_shutdown_privilege();
  if (auto r = platform::set_suspend_state(true); !r) return std::unexpected(code_error("suspend", r.error()));
  return {};
}

void run_power_action(const std::string& name, const PowerAction& action, std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  if (!action) return;
  if (auto r = action(); !r) err_line("❌ " + name + ": " + r.error());
}

std::expected<void, std::string> spawn_power_action(std::string name, PowerAction action,
                                                    std::chrono::milliseconds delay) {
  auto started = try_spawn_detached("power action", [name = std::move(name), action = std::move(action), delay] {
    run_power_action(name, action, delay);
  });
  if (!started) return std::unexpected("The power action could not be started: " + started.error() + ".");
  return {};
}

bool media_key_action(std::string_view word) {
  const auto found = find_command_word(word);
  if (!found) return false;
  switch (found->command) {
    case Command::volume_up: return platform::press_key(0xAF), true;
    case Command::volume_down: return platform::press_key(0xAE), true;
    case Command::media_mute: return platform::press_key(0xAD), true;
    case Command::media_next: return smtc_media_control("next");
    case Command::media_prev: return smtc_media_control("prev");
    case Command::media_playpause: return smtc_media_control("playpause");
    default: return false;
  }
}

bool smtc_media_control(std::string_view operation, const MediaSessionSource& source) {
  auto run = [&]() -> std::expected<bool, std::string> {
    auto session = source();
    if (!session) return std::unexpected(session.error());
    platform::MediaSession& s = **session;
    if (operation == "next") return s.try_skip_next();
    if (operation == "prev") return s.try_skip_previous();
    if (operation == "playpause") {
      auto toggled = s.try_toggle_play_pause();
      if (!toggled || *toggled) return toggled;
      // The toggle was refused: ask for the opposite of what the session is doing.
      auto status = s.playback_status();
      if (!status) return std::unexpected(status.error());
      return *status == platform::MediaSession::kPlaying ? s.try_pause() : s.try_play();
    }
    return false;
  };
  auto result = run();
  if (!result) {
    err_line("⚠️ SMTC " + std::string(operation) + " failed (nothing playing?): " + result.error());
    return false;
  }
  return *result;
}

std::expected<void, std::string> in_app_action(std::string_view word) {
  struct Power {
    Command command;
    std::string_view line;
    std::expected<void, std::string> (*action)();
  };
  static constexpr Power kPower[] = {
      {Command::sleep, "💤 PC Control: Sleep", power_sleep},
      {Command::hibernate, "❄️ PC Control: Hibernate", power_hibernate},
      {Command::restart, "🔄️ PC Control: Restart", power_restart},
      {Command::shutdown, "🔴 PC Control: Shutdown", power_shutdown},
  };
  const auto found = find_command_word(word);
  if (!found) return std::unexpected(std::string("Unknown command"));
  if (found->command == Command::lock) {
    out_line("🔒 PC Control: Lock PC");
    if (auto r = platform::lock_workstation(); !r) return std::unexpected(code_error("lock", r.error()));
    return {};
  }
  for (const auto& p : kPower) {
    if (p.command != found->command) continue;
    out_line(p.line);
    return spawn_power_action(std::string(found->word), p.action);
  }
  return std::unexpected(std::string("Unknown command"));
}

}  // namespace hl
