/*
 * Serves the page's settings and launch-at-login commands over the settings object in the managed
 * state. A body first refuses if that object is not there yet, then changes it through update,
 * which runs the change under the settings' lock. The setters go on to save the file; the sync
 * command leaves that to a later save. For autostart the system's entry is changed first, then the
 * setting, the file and finally the listener, so a failure at the first step leaves the others
 * untouched.
 */
#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/app_state.hpp"
#include "core/records.hpp"
#include "logging/console.hpp"
#include "platform/autostart.hpp"
#include "state/config.hpp"
#include "ui_commands/bodies.hpp"
#include "ui_commands/feature.hpp"

namespace hl::ui_commands {
namespace {

const std::string kNotLoaded = "The settings are not loaded yet.";

std::string reply(const nlohmann::json& value) { return value.dump(); }

// Atomic because set_autostart_listener may store it while a command on another thread reads it.
std::atomic<void (*)(bool)> g_autostart_listener{nullptr};

void tell_autostart(bool enabled) {
  // Loads the pointer once, so the value tested is the value called; without a listener nothing
  // happens.
  if (auto* listener = g_autostart_listener.load()) listener(enabled);
}

// The launch-at-login change as the shell's facility would make it.
std::expected<void, std::string> register_launch_at_login() {
  auto program = platform::current_program_path();
  if (!program) return std::unexpected(program.error());
  // The login entry starts the program with this argument, so such a start can be told from one
  // made by hand.
  const std::vector<std::string> args = {"--autostart"};
  return platform::enable_launch_at_login(*program, args);
}

// Tells an entry that was never there from a real failure by the error's wording. The two phrases
// are matched in lower case, so "Cannot find the file" counts as gone, while an access error does
// not.
bool means_already_gone(const std::string& error) {
  std::string lower = error;
  // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
  // above 127 can be where char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return error.find("os error 2") != std::string::npos || lower.find("cannot find") != std::string::npos ||
         lower.find("not found") != std::string::npos;
}

}  // namespace

void set_autostart_listener(void (*listener)(bool enabled)) { g_autostart_listener.store(listener); }

Answer body_get_settings(const CommandContext& c) {
  if (!c.state.settings) return std::unexpected(kNotLoaded);
  // Works on a copy, so the three values of the answer come from one moment.
  AppSettings s = c.state.settings->get();
  return reply({{"minimize_to_tray", s.minimize_to_tray},
                {"auto_start", s.auto_start},
                {"auto_sync_clipboard", s.auto_sync_clipboard}});
}

// Changes one setting chosen by its key. For auto_start this stores the flag alone; the login
// entry and the listener belong to the enable and disable commands.
Answer body_update_settings(const CommandContext& c) {
  if (!c.state.settings) return std::unexpected(kNotLoaded);
  const std::string& key = c.args.str(0);
  const bool value = c.args.boolean(1);
  // Saved while the settings stay locked, so that of two changes racing the
  // file ends with the later one.
  std::expected<void, std::string> written;
  bool known = c.state.settings->update([&](AppSettings& s) {
    if (key == "minimize_to_tray")
      s.minimize_to_tray = value;
    else if (key == "auto_start")
      s.auto_start = value;
    else if (key == "auto_sync_clipboard")
      s.auto_sync_clipboard = value;
    else
      return false;
    // Built after the assignment, from the locked settings, so the file receives the new value. An
    // unknown key has returned by now and writes nothing.
    AppConfig config{this_pc_uuid(), c.state.pc_device_name, s, c.state.server_port};
    written = write_config(c.state.config_file, config);
    return true;
  });
  if (!known) return std::unexpected("Unknown setting: " + key);
  // The change holds in memory either way; a lost save must not pass unseen.
  if (!written) say_warn("Failed to persist settings: " + written.error());
  return reply({{"success", true}});
}

Answer body_set_minimize_to_tray(const CommandContext& c) {
  if (!c.state.settings) return std::unexpected(kNotLoaded);
  const bool enabled = c.args.boolean(0);
  c.state.settings->update([&](AppSettings& s) { s.minimize_to_tray = enabled; });
  persist_settings(c.state);
  return reply({{"success", true}});
}

Answer body_toggle_clipboard_sync(const CommandContext& c) {
  if (!c.state.settings) return std::unexpected(kNotLoaded);
  const std::optional<bool> given = c.args.opt_boolean(0);
  // A given value is set as it is; a missing or null one flips the current value. With sync on, {}
  // turns it off and answers {"enabled":false}. The result is read inside the update, so it is the
  // value this call stored even if another call follows at once.
  bool now = c.state.settings->update([&](AppSettings& s) {
    s.auto_sync_clipboard = given.value_or(!s.auto_sync_clipboard);
    return s.auto_sync_clipboard;
  });
  persist_settings(c.state);
  return reply({{"enabled", now}});
}

Answer body_enable_autostart(const CommandContext& c) {
  if (!c.state.settings) return std::unexpected(kNotLoaded);
  // If the system refuses the entry, the command ends here, and the setting, the file and the
  // listener keep the old state.
  if (auto done = register_launch_at_login(); !done)
    return std::unexpected("Failed to enable autostart: " + done.error());
  c.state.settings->update([](AppSettings& s) { s.auto_start = true; });
  persist_settings(c.state);
  tell_autostart(true);
  out_line(prefixed(emoji::ok, "Autostart enabled via plugin"));
  return reply({{"success", true}});
}

Answer body_disable_autostart(const CommandContext& c) {
  if (!c.state.settings) return std::unexpected(kNotLoaded);
  if (auto done = platform::disable_launch_at_login(); !done) {
    // Having no entry to remove is the wanted end state, so the command carries on and still
    // stores the setting and tells the listener.
    if (!means_already_gone(done.error())) return std::unexpected("Failed to disable autostart: " + done.error());
    out_line(prefixed(emoji::info, "Autostart already off (no entry to remove)"));
  }
  c.state.settings->update([](AppSettings& s) { s.auto_start = false; });
  persist_settings(c.state);
  tell_autostart(false);
  out_line(prefixed(emoji::ok, "Autostart disabled via plugin"));
  return reply({{"success", true}});
}

Answer body_sync_autostart_status(const CommandContext& c) {
  if (!c.state.settings) return std::unexpected(kNotLoaded);
  // The system's entry is taken as the truth and overwrites the setting, for instance after the
  // user removed it outside the program.
  auto present = platform::launch_at_login_enabled();
  if (!present) return std::unexpected(present.error());
  // Memory only: the next save by any setter writes it.
  c.state.settings->update([&](AppSettings& s) { s.auto_start = *present; });
  return reply({{"auto_start", *present}});
}

}  // namespace hl::ui_commands
