#include "app/features.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ancs/feature.hpp"
#include "clipboard/feature.hpp"
#include "commands/feature.hpp"
#include "health/feature.hpp"
#include "helper_client/feature.hpp"
#include "lib/app_state.hpp"
#include "logging/console.hpp"
#include "lib/threads.hpp"
#include "mdns/advertising.hpp"
#include "mirror/feature.hpp"
#include "notifications/status_events.hpp"
#include "pairing/feature.hpp"
#include "pairing/restore.hpp"
#include "platform/system.hpp"
#include "receive_folder/receive_folder.hpp"
#include "server/deps.hpp"
#include "server/lan_routes.hpp"
#include "server/lan_server.hpp"
#include "state/config.hpp"
#include "state/env.hpp"
#include "state/lan.hpp"
#include "transfer/feature.hpp"
#include "support/feature.hpp"
#include "ui_commands/dispatcher.hpp"
#include "ui_commands/feature.hpp"
#include "updates/feature.hpp"

namespace hl::app {
namespace {

// The program's one Features, made at first use and never destroyed: the
// threads the features start hold on to it until the process ends.
Features& program_features() {
  static Features* features = new Features();
  return *features;
}

// The status events and the restore of a lost pairing behind the LAN checks
// and the pairing.
void install_server_deps() {
  server::update_server_deps([](server::ServerDeps& deps) {
    deps.post_notification_event = [](const std::string& kind) { post_notification_event(kind); };
    deps.restore_pairing = &pairing::restore_lost_pairing;
  });
}

// The steps of each account transition, in the order they run; each feature
// declares its own rows (<module>::account_steps()). Order matters: a
// sign-out forgets the pairing before notification mirroring hears of it,
// and reports the PC offline while the token is still held (it is dropped
// after); unpairing drops the pairing before the helper and the phone's
// notification link forget it; the page hears of a deleted account only
// once the helper is clean.
const std::vector<AccountStepOrder>& account_step_order() {
  using enum AccountTransition;
  static const std::vector<AccountStepOrder> order = {
      {sign_out,
       {
           "ui_commands: signed out",
           "pairing: forgotten, saved pairing kept",
           "ui_commands: offline reported",
           "ancs: status off",
           "mirror: session ended",
           "ui_commands: token dropped",
           "helper_client: queue key cleared",
           "helper_client: device credential cleared",
           "ui_commands: mDNS stopped",
           "ancs: resumed or paused",
           "ui_commands: said",
       }},
      {sign_in,
       {
           "ui_commands: signed in",
           "ui_commands: mDNS restarted",
           "helper_client: service started",
           "ancs: resumed or paused",
           "ancs: status republished",
           "ui_commands: said",
           "ui_commands: pages told",
       }},
      {unpair,
       {
           "pairing: forgotten with its saved pairing",
           "helper_client: queue key cleared",
           "ancs: phone forgotten",
           "ui_commands: said",
       }},
      {account_deleted,
       {
           "helper_client: configuration forgotten",
           "helper_client: wiped, service stopped",
           "ui_commands: page told",
       }},
      {phone_signed_out,
       {
           "ancs: disabled",
           "mirror: session ended",
       }},
  };
  return order;
}

}  // namespace

std::expected<AccountSteps, std::string> account_steps(Features& features) {
  const AccountSteps parts[] = {ui_commands::account_steps(), pairing::account_steps(),
                                ancs::account_steps(features.ancs), mirror::account_steps(features.mirror),
                                helper_client::account_steps()};
  return join_account_steps(account_step_order(), parts);
}

std::expected<AccountSteps, std::string> account_steps() { return account_steps(program_features()); }

server::RouteTable lan_routes(Features& features) {
  server::RouteTable rows;
  for (server::RouteTable part : {health::routes(), pairing::routes(), transfer::routes(),
                                  commands::routes(features.mirror), clipboard::routes(features.clipboard),
                                  mirror::routes()})
    rows.insert(rows.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  return rows;
}

server::RouteTable lan_routes() { return lan_routes(program_features()); }

PageCommands page_commands(Features& features) {
  PageCommands rows;
  for (PageCommands part : {
           ui_commands::commands(),             // the secure store, the session, settings, autostart, the stats
           pairing::commands(),                 // the paired phone and the pairing QR code
           health::commands(),                  // set_ui_theme
           commands::commands(),                // execute_command
           ancs::commands(features.ancs),       // ancs_*, set_ancs_toasts, lookup_app_icon
           mirror::commands(features.mirror),   // stop_mirror, get_mirror_status, set_mirror_volume,
                                                // get_mirror_viewer_token
           updates::commands(features.updates), // the channel, checks, prefetch, installs
           support::commands(),                 // support logs, system information, test push
           helper_client::commands(),           // setup_helper, helper_status, helper_current, the helper's
                                                // configuration
           transfer::commands(),                // sending files, the outgoing queue, the history
           receive_folder::commands(),          // the receive folder and received files
       })
    rows.insert(rows.end(), part.begin(), part.end());
  return rows;
}

PageCommands page_commands() { return page_commands(program_features()); }

void register_features() {
  Features& features = program_features();
  install_server_deps();
  MDNS_STARTER.set(&mdns::register_advert);
  auto steps = account_steps(features);
  if (!steps) {
    // The rows and their order are fixed when the program is built, and the
    // unit tests join them: only a build that skipped those gets here.
    err_line(prefixed(emoji::fail, "The account's steps do not fit together: " + steps.error()));
    std::abort();
  }
  register_account_steps(std::move(*steps));

  // The LAN routes, each feature's rows; the TCP data port (server port + 1),
  // each connection served by data_port; the socket behind GET /mirror/view
  // (the ingest port is wired with the threads).
  server::register_routes(lan_routes(features));
  server::set_raw_connection_handler(server::RawPort::data, &data_port::data_connection_task);
  server::set_mirror_viewer_handler(mirror::viewer_handler(features.mirror));

  ui_commands::register_commands(page_commands(features));
  ui_commands::set_autostart_listener(&helper_client::spawn_helper_autostart_thread);
}

void start_feature_threads(const AppState& state) {
  Features& features = program_features();
  helper_client::start_threads();  // the helper IPC sync
  clipboard::start_listener(features.clipboard, state);
  const std::uint16_t port = state.server_port;
  // The mirror ingest (server port + 2): each phone connection, and the
  // watchdog that ends a session gone silent.
  server::set_raw_connection_handler(server::RawPort::mirror, mirror::ingest_handler(features.mirror));
  mirror::start_watchdog(features.mirror);
  // Tests shorten the LAN server's deadlines, in milliseconds:
  // HL_CONNECTION_PROGRESS_MS the time a data-port or mirror connection may
  // move nothing, HL_CONNECTION_FLOOR_MS the interval of the data port's
  // progress floor, HL_KEEP_ALIVE_IDLE_MS the wait of a kept-alive HTTP
  // connection for its next request.
  server::LanServerLimits limits;
  const auto shortened = [](const char* name, std::chrono::milliseconds& limit) {
    const std::string ms = env_or_baked(name, "");
    if (ms.empty()) return;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), value);
    if (ec == std::errc{} && end == ms.data() + ms.size() && value > 0) limit = std::chrono::milliseconds(value);
  };
  shortened("HL_CONNECTION_PROGRESS_MS", limits.raw_progress_deadline);
  shortened("HL_CONNECTION_FLOOR_MS", limits.raw_progress_interval);
  shortened("HL_KEEP_ALIVE_IDLE_MS", limits.keep_alive_idle);
  spawn_detached("LAN server", [context = server::RouteContext{state.pc_device_name, port}, port,
                                limits, address = listen_address()] {
    server::run_http_server(context, static_cast<std::uint16_t>(port + 1), static_cast<std::uint16_t>(port + 2),
                            port, address, limits);
  });
  // The notification-mirroring manager on a single-threaded runtime of its own thread.
  ancs::start_manager(features.ancs);
}

void start_setup_tasks(std::span<const std::string> args) {
  updates::spawn_update_task(program_features().updates);
  // The transfer worker (the outgoing queue has been restored by now).
  transfer::start_setup_tasks();
  (void)support::handle_launch_arguments(args);
}

void set_installer_started_exit(std::function<void()> exit) {
  updates::set_installer_started_exit(program_features().updates, std::move(exit));
}

void install_update_on_quit() { updates::install_on_quit(program_features().updates); }

}  // namespace hl::app
