/*
 * Registers the program with the desktop and keeps its tray icon and launch at login in order. The
 * registry values come from one pure builder, which the registration walks key by key. A choice in
 * the tray menu is posted to the window thread and handled there by its item id, so the ids in the
 * menu and in the handler have to agree. Apart from the tray, which hands its error back to the
 * caller, failures here do not reach the caller.
 */
#include "shell/setup.hpp"

#include <span>

#include "core/encoding.hpp"
#include "embedded_ui/context.hpp"
#include "logging/console.hpp"
#include "platform/autostart.hpp"
#include "platform/desktop_entries.hpp"
#include "platform/folders.hpp"
#include "platform/registry.hpp"
#include "platform/signals.hpp"
#include "shell/shell.hpp"
#include "ui_commands/dispatcher.hpp"

namespace hl::shell {

namespace {

constexpr std::string_view kScheme = "harborlume";
constexpr std::string_view kFilesKey = "Software\\Classes\\*\\shell\\Harborlume";
constexpr std::string_view kFoldersKey = "Software\\Classes\\Directory\\shell\\Harborlume";

const std::vector<std::string> kAutostartArgs = {"--autostart"};

}  // namespace

// Builds three values for each of the two keys: the menu text, the icon and the command. For C:\H
// L\h.exe the command is "C:\H L\h.exe" "%1"; the quotes keep a path with spaces as one argument,
// and Windows puts the clicked path in place of %1.
std::vector<RegistryValue> send_with_values(const std::string& program) {
  std::vector<RegistryValue> out;
  for (std::string_view key : {kFilesKey, kFoldersKey}) {
    out.push_back({std::string(key), "", "Send with Harborlume"});
    out.push_back({std::string(key), "Icon", "\"" + program + "\",0"});
    out.push_back({std::string(key) + "\\command", "", "\"" + program + "\" \"%1\""});
  }
  return out;
}

void register_with_desktop() {
  auto program = platform::current_program_path();
  if (!program) return;
  // The scheme's links reach a running copy through the single-instance hand-over.
  (void)platform::register_url_scheme(kScheme, *program);

  const std::string exe = utf8_lossy(program->string());
  for (std::string_view key : {kFilesKey, kFoldersKey}) {
    // A key is created before its values are written; when that fails, its command subkey is
    // skipped too and the loop goes on with the other key.
    if (!platform::registry_create_key(key)) continue;
    for (const RegistryValue& v : send_with_values(exe)) {
      if (v.key == key) (void)platform::registry_set_string(v.key, v.name, v.data);
    }
    const std::string command = std::string(key) + "\\command";
    if (!platform::registry_create_key(command)) continue;
    for (const RegistryValue& v : send_with_values(exe)) {
      if (v.key == command) (void)platform::registry_set_string(v.key, v.name, v.data);
    }
  }
  // What a file manager here offers for files and folders.
  (void)platform::register_send_with_entry(*program);
  say_ok("Right-click 'Send with Harborlume' registered at " + exe);
}

std::vector<platform::TrayMenuItem> tray_menu() {
  return {{"show_hide", "Show/Hide Window", true}, {"quit", "Quit Harborlume", true}};
}

void on_tray_menu_event(const std::string& item_id) {
  if (item_id == "quit") {
    // Straight to the shutdown steps, whatever the close rule would say; the
    // program then ends with exit code 0.
    platform::request_termination();
    return;
  }
  if (item_id == "show_hide") {
    auto w = window();
    if (!w) return;
    // A failed visibility query counts as not visible, so the click then brings the window up
    // instead of doing nothing.
    auto visible = w->is_visible();
    if (visible && *visible) {
      (void)w->hide();
      return;
    }
    restore_window();
  }
}

std::expected<std::shared_ptr<platform::TrayIcon>, platform::TrayError> start_tray(
    const std::optional<embedded_ui::RgbaIcon>& icon) {
  if (!icon) return std::unexpected(platform::TrayError{false, "The application has no default window icon."});
  platform::TrayOptions options;
  options.tooltip = "Harborlume Desktop";
  options.icon = {icon->width, icon->height, icon->rgba};
  options.icon_dir = platform::harborlume_data_dir() / "tray";
  options.menu = tray_menu();
  // The menu's choice is carried out where the page's window commands are.
  options.on_menu = [](const std::string& id) {
    // The id is copied into the posted work, since the reference may not last until that runs.
    ui_commands::post_to_window_thread([id] { on_tray_menu_event(id); });
  };
  auto tray = platform::create_tray_icon(std::move(options));
  if (!tray) return std::unexpected(tray.error());
  say_ok("System tray initialized");
  return tray;
}

void reconcile_autostart(const AppState& state) {
  // Without settings the wish is false, so an existing registration is removed.
  bool wanted = state.settings ? state.settings->get().auto_start : false;
  auto registered = platform::launch_at_login_enabled();
  if (!registered) {
    err_line("⚠️ Autostart state check failed: " + registered.error());
    return;
  }
  if (wanted && !*registered) {
    if (auto program = platform::current_program_path())
      (void)platform::enable_launch_at_login(*program, kAutostartArgs);
    out_line("🔁 Autostart reconciled → ENABLED (matches setting)");
  } else if (!wanted && *registered) {
    (void)platform::disable_launch_at_login();
    out_line("🔁 Autostart reconciled → DISABLED (matches setting)");
  } else {
    say_ok(std::string("Autostart already matches setting (") + (wanted ? "true" : "false") + ")");
  }
}

}  // namespace hl::shell
