#include "app/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/data_folders.hpp"
#include "app/features.hpp"
#include "app/host_services.hpp"
#include "app/usage.hpp"
#include "embedded_ui/context.hpp"
#include "embedded_ui/serve.hpp"
#include "lib/app_state.hpp"
#include "lib/globals.hpp"
#include "helper_client/feature.hpp"
#include "lib/runtime.hpp"
#include "pairing/feature.hpp"
#include "pairing_session/frame_nonces.hpp"
#include "pairing_session/pairing_session.hpp"
#include "pairing_session/phone_presence.hpp"
#include "logging/console.hpp"
#include "logging/log.hpp"
#include "platform/signals.hpp"
#include "platform/system.hpp"
#include "state/backend.hpp"
#include "state/config.hpp"
#include "mdns/advertising.hpp"
#include "state/env.hpp"
#include "state/lan.hpp"
#include "server/session_key.hpp"
#include "state/presence.hpp"
#include "platform/autostart.hpp"
#include "platform/folders.hpp"
#include "ui_commands/dispatcher.hpp"
#include "platform/single_instance.hpp"
#include "platform/window.hpp"
#include "shell/setup.hpp"
#include "shell/shell.hpp"
#include "platform/tray.hpp"
#include "ui_commands/start.hpp"
#include "transfer/feature.hpp"

namespace hl {
namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kFallbackPort = 5000;

// This copy's listener for later starts of the program, or null.
Global<std::shared_ptr<platform::SingleInstance>> SINGLE_INSTANCE;

// The end of every run: the page bridge goes (with its info file), the log
// is closed, and the process ends. The detached duties run until the process
// ends; ending without static destructors keeps them from touching globals
// being torn down. Every file is already whole (written through a temporary
// file and a rename).
[[noreturn]] void finish_and_exit() {
  shell::stop_window();
  if (auto instance = SINGLE_INSTANCE.exchange(nullptr)) instance->stop();
  ui_commands::stop_page_bridge();
  stop_runtime(/*wait=*/false);
  say_ok("Harborlume desktop stopped");
  close_file_log();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

void run_shutdown_steps(const std::string& pc_uuid) {
  // A received file being put in place finishes, then the history rows go,
  // its own with them: the process ends without waiting for anything else.
  transfer::finish_at_quit();
  // The nonces of the frames taken go to the disk with the last of them.
  pairing_session::keep_frame_nonces_at_quit();
  mark_device_offline(pc_uuid);
  helper_client::stop_helper_service();
  // An update fetched ahead of time is installed now; the process then ends.
  app::install_update_on_quit();
}

void request_quit() { platform::request_termination(); }

namespace {

// The program's own path, then its arguments: what a later start hands to
// the running copy, and what the shell reads its handed paths from.
std::vector<std::string> program_argv(std::span<const std::string> args) {
  std::vector<std::string> argv;
  argv.push_back(platform::current_program_path().value_or("harborlume_desktop").string());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// One copy per user: a later start hands its arguments (the program path
// first) to the running one and ends. The exit code when this start is to
// end here; none when it goes on as the running copy (or as a second copy,
// when the claim could not be made).
std::optional<int> hand_over_or_claim(const std::vector<std::string>& argv) {
  std::error_code cwd_ec;
  platform::SecondStart me{argv, fs::current_path(cwd_ec).string()};
  auto claim = platform::claim_single_instance(
      platform::harborlume_data_dir() / "instance.sock", me, [](platform::SecondStart s) {
        ui_commands::post_to_window_thread([s = std::move(s)] { shell::open_send_from_shell(s.args, s.cwd); });
      });
  if (!claim) {
    say_warn(claim.error() + " A later start will open a second copy.");
  } else if (claim->role == platform::InstanceRole::handed_over) {
    out_line("➡️ Harborlume is already running: handed the arguments to it");
    std::fflush(nullptr);
    return 0;
  } else {
    SINGLE_INSTANCE.set(claim->instance);
  }
  return std::nullopt;
}

// What the program serves, wired before anything is read: the outgoing
// queue's restore (read back meanwhile; a request that reads or changes the
// queue waits for it), every feature's routes and command bodies, the exit an
// installer takes, the shell's commands.
void register_program_parts() {
  transfer::start_restoring_outgoing_queue();
  app::register_features();
  // Once an installer has started, the program ends the way every run ends.
  app::set_installer_started_exit([] { finish_and_exit(); });
  SHELL_COMMANDS.set([](platform::CommandCall call) { return shell::shell_command(std::move(call)); });
}

// Where the LAN server listens.
struct LanPlace {
  std::string lan_ip = "127.0.0.1";
  std::uint16_t port = kFallbackPort;
};

// Steps 3-4: the LAN address and port, loopback and the fallback port when
// none is found.
LanPlace find_lan_place() {
  LanPlace place;
  if (auto found = find_available_port()) {
    place.lan_ip = found->lan_ip;
    place.port = found->port;
  } else {
    say_fail("Failed to find available port: " + found.error());
  }
  LAN_IP.set(place.lan_ip);
  QR_PORT.set(place.port);  // the QR code offers the port the LAN server really uses
  return place;
}

// The saved pairing and its session key, in place before any thread
// starts.
void restore_saved_pairing(const LoadedConfig& loaded, std::uint16_t port) {
  auto session = load_saved_session();
  if (!session) return;
  out_line(prefixed(emoji::restored, "Restored pairing session for " + session->user_email));
  // The program starts signed out, and the window signs it in; until then
  // the restored phone is refused, which nothing else on this road says.
  if (SIGNED_OUT.get())
    out_line(prefixed(emoji::security,
                      "Signed out until the window signs in: the phone is refused until then (without a window: "
                      "node tools/bridge/bin/bridge.js signin --email <e-mail> --password <password>)"));
  // The search for ports starts at the lowest every time, so the LAN server
  // moves up when the last port was taken, and back down when a lower one is
  // free again; either way the paired phone asks at the old one until it
  // finds the PC again.
  if (loaded.previous_port && *loaded.previous_port != port) {
    const std::string why = *loaded.previous_port < port ? "it was taken"
                                               : std::to_string(port) + " is free again, and the lowest free port is used";
    say_warn("Listening on port " + std::to_string(port) + ", not on " + std::to_string(*loaded.previous_port) +
             " where the paired phone knows this PC (" + why + "): the phone finds the new port through the "
             "presence row this program publishes once signed in, or through mDNS; else pair it again");
  }
  server::restore_e2e_session_key(*session);
  pairing_session::restore(std::move(*session));
}

// The mDNS advertisement's parameters: this PC where its LAN server listens.
MdnsAdvert mdns_advert_of(const AppState& state) {
  return MdnsAdvert{state.lan_ip, state.server_port, state.pc_device_name};
}

// Steps 1-9: the process's priority and log, the settings, the LAN place,
// the configuration, the saved pairing and the frame nonces, then AppState
// (with the one shared settings object) and the mDNS advertisement's
// parameters, all before the runtime starts.
AppState read_settings_and_state() {
  // Priority (best effort).
  (void)platform::raise_process_priority();
  // Log.
  init_file_log(default_log_candidates());
  // The settings table is read once, here, before any thread could look a setting up.
  (void)settings_table();

  const LanPlace lan = find_lan_place();
  // Configuration.
  LoadedConfig loaded = load_or_create_config(lan.port);
  restore_saved_pairing(loaded, lan.port);
  // The memory of the phone's upload frames, read now so that what a damaged
  // one lost is said at start.
  pairing_session::read_frame_nonces_at_start();

  // AppState, with the one shared settings object, and this PC's id,
  // kept in one place for every reader.
  set_this_pc_uuid(loaded.config.pc_uuid);
  AppState state;
  state.pc_device_name = loaded.config.pc_device_name;
  state.config_file = loaded.path;
  state.lan_ip = lan.lan_ip;
  state.settings = std::make_shared<Global<AppSettings>>(loaded.config.settings);
  state.server_port = lan.port;

  // The mDNS advertisement's parameters.
  MDNS_ADVERT.set(mdns_advert_of(state));
  return state;
}

// The runtime, then (step 10) the background duties in this order. The
// features' threads include the LAN server's.
void start_runtime_and_duties(const AppState& state) {
  // The desktop services that carry the phone's jobs on the PC, chosen per
  // facility before the first command can arrive, then followed.
  out_line(app::host_services_line());
  app::watch_host_services();

  start_runtime();

  // The outgoing queue may still be being read back: the LAN server answers
  // meanwhile, and what reads or changes the queue (the phone's first
  // download_info, a data-port header, a download_done, a new staging) waits
  // for it, so none sees a part of it or saves one over pending_downloads.json.
  mdns::spawn_start(mdns_advert_of(state));
  phone_presence::spawn_heartbeat_watch();
  spawn_presence_publisher(state.server_port);
  helper_client::spawn_helper_service_start();
  app::start_feature_threads(state);
}

// The generated application context, made on a thread of its own; a failure
// ends the process, as the application shell's would.
std::shared_ptr<const embedded_ui::AppContext> build_app_context() {
  auto context = embedded_ui::build_app_context_on_own_thread(embedded_ui::kEmbeddedAssets);
  if (!context) {
    std::fprintf(stderr, "❌ The generated application context failed during creation: %s\n", context.error().c_str());
    std::fflush(nullptr);
    std::_Exit(101);
  }
  return std::make_shared<const embedded_ui::AppContext>(std::move(*context));
}

// The window and the tray need a display; HL_WINDOW=none keeps the program headless.
bool window_wanted() {
  const char* window_setting = std::getenv("HL_WINDOW");
  return platform::display_available() && !(window_setting && std::string_view(window_setting) == "none");
}

// What the shell shows, kept for the life of the process.
struct ShellShown {
  std::shared_ptr<platform::TrayIcon> tray;  // null without a tray
  bool windowed = false;                     // the window is up
};

// The tray (when a window is wanted), launch at login made to match the
// setting, then the window's first showing.
ShellShown show_tray_and_window(const AppState& state, const embedded_ui::AppContext& app_context,
                                bool autostart) {
  ShellShown shown;
  bool want_window = window_wanted();
  if (want_window) {
    auto made = shell::start_tray(app_context.default_window_icon);
    if (made) {
      shown.tray = *made;
    } else if (made.error().no_display) {
      // A display named but not reachable (a stale DISPLAY): no window either.
      say_warn("The display cannot be opened (" + made.error().text + "); running without a window");
      want_window = false;
    } else {
      // A tray module that was refused (a copy run from a folder others may
      // change) or failed: the program runs on with its window, without a tray.
      say_warn("The system tray could not be set up (" + made.error().text + "); running without a tray");
    }
  }
  shell::reconcile_autostart(state);
  if (want_window) {
    if (auto bridge = PAGE_BRIDGE.get()) shown.windowed = shell::start_window(state, bridge->page_address(), autostart);
  }
  if (!shown.windowed && autostart) out_line("🚀 Autostarted - running in tray (window hidden)");
  return shown;
}

// The page's outside addresses, looked up afresh for each document the page
// bridge serves, as every backend call of the program looks them up.
embedded_ui::PageSettings page_settings(const embedded_ui::AppConfiguration& config) {
  return {.backend_url = supabase_url(),
          .publishable_key = supabase_publishable_key(),
          .site_url = env_or_baked("HL_SITE_URL", config.site_url),
          .apple_authorize = env_or_baked("HL_APPLE_AUTHORIZE_URL", config.apple_authorize)};
}

// Steps 11-13: the page bridge serves the page the application context
// carries (to the window, or to any browser when headless) and carries its
// commands and events; then the setup step runs: the handed paths, the
// support-logs link, the update task, the program's entries with the
// desktop, the tray, launch at login and the window's first showing.
ShellShown start_shell(const AppState& state, const std::shared_ptr<const embedded_ui::AppContext>& app_context,
                       const std::vector<std::string>& argv, std::span<const std::string> args) {
  const embedded_ui::AppConfiguration* config = app_context->config;
  ui_commands::start_page_bridge(state, embedded_ui::page_of(app_context, [config] { return page_settings(*config); }));
  shell::stash_send_with_paths(argv);
  shell::remember_start_links(argv);
  app::start_setup_tasks(args);
  shell::register_with_desktop();
  bool autostart = false;
  for (const auto& a : args) autostart = autostart || a == "--autostart";
  return show_tray_and_window(state, *app_context, autostart);
}

// The event loop: here, a wait for the request to quit. A second signal
// while the shutdown steps run (a second Ctrl-C) ends the process at once; a
// request of the program's own meanwhile (the window's browser, gone with the
// display, asks to close) changes nothing.
void wait_for_quit_request() {
  const platform::TerminationRequest request = platform::wait_for_termination_request();
  shell::set_program_ending(true);
  out_line(prefixed(emoji::stop, request.reason.empty()
                                     ? "Shutting down (signal " + std::to_string(request.signal) + ")"
                                     : request.reason + ": shutting down"));
  spawn_detached("second quit request", [] {
    while (!platform::wait_for_termination_request().outside) {
    }
    std::fflush(nullptr);
    std::_Exit(130);
  });
}

}  // namespace

int run_desktop(std::span<const std::string> args) {
  // Asked for its usage, the program says it and ends before it touches a
  // file, a socket or a running copy.
  if (app::wants_usage(args)) {
    std::fputs(app::usage_text().c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  // Before any thread starts: the heap's arenas are set up as threads first allocate.
  platform::keep_large_buffers_for_reuse();
  // Then, so that a Ctrl-C or SIGTERM from now on takes the shutdown steps.
  platform::hold_termination_requests();

  if (auto why = app::unusable_data_folder()) {
    say_fail(*why);
    std::fflush(nullptr);
    return 1;
  }
  const std::vector<std::string> argv = program_argv(args);
  if (auto ended = hand_over_or_claim(argv)) return *ended;

  register_program_parts();
  // Lives in this frame until the process ends: what is started below may
  // keep a reference to it.
  const AppState state = read_settings_and_state();
  start_runtime_and_duties(state);

  // The application shell, from its one record.
  const auto app_context = build_app_context();
  // The window and the tray show the whole queue (closing the window asks
  // whether anything is queued).
  transfer::wait_for_outgoing_queue();
  const ShellShown shown = start_shell(state, app_context, argv, args);

  say_ok(shown.windowed ? "Harborlume desktop started (window main; closing it follows the tray setting)"
                        : "Harborlume desktop started (headless; Ctrl-C quits)");

  wait_for_quit_request();
  run_shutdown_steps(this_pc_uuid());
  finish_and_exit();
}

}  // namespace hl
