#pragma once

// The one place that wires the desktop program: which module answers each LAN
// route and each page command, which real functions stand behind the LAN
// checks, and which threads the features start. Nothing below app/ includes
// app/.
//
// How a feature registers (a new module folder, then a few lines in
// features.cpp):
//   1. The module exports what it serves in <module>/feature.hpp:
//        server::RouteTable routes();   // whole rows: {Route::transfer_init,
//                                       //   "POST /transfer/init", path, body,
//                                       //   limit, proof, handler}, ...
//        PageCommands commands();       // whole rows: {"get_outgoing", sync,
//                                       //   arguments, state, runs, limit, body}, ...
//        AccountSteps account_steps();  // its steps at sign-out, sign-in,
//                                       //   unpairing...: {sign_out, "mirror:
//                                       //   session ended", run}, ...
//      and, if it starts threads, a start function taking the AppState.
//   2. lan_routes(), page_commands() and account_steps() below add its rows
//      (each account step also takes its place in the order in features.cpp)
//      (a raw port: server::set_raw_connection_handler(RawPort::data, ...);
//      the mirror viewer: server::set_mirror_viewer_handler(...)), and
//      start_feature_threads() its start call; the thread goes into the list
//      in lib/threads.hpp. What the feature keeps goes into an object of its
//      own (mirror::MirrorFeature, ancs::AncsFeature,
//      clipboard::ClipboardFeature, updates::UpdatesFeature), a member of Features below, which its
//      routes(), commands(), account_steps() and start function take; a
//      value several modules share goes into lib/globals.hpp.
//   3. Its CMakeLists names the modules it uses, all below it in
//      HL_DESKTOP_LAYERS (desktop/src/CMakeLists.txt); make test checks that.
// How a route's row is checked (path, method, body, headers, proof) is
// server/routes.cpp and server/lan_routes.cpp; how a command's row is decoded
// and run is ui_commands/dispatcher.cpp. A route or command without a handler
// answers that it is not available in this build yet.

#include <functional>
#include <span>
#include <string>

#include <expected>

#include "ancs/feature.hpp"
#include "clipboard/feature.hpp"
#include "lib/account_steps.hpp"
#include "lib/app_state.hpp"
#include "lib/page_command.hpp"
#include "mirror/feature.hpp"
#include "server/routes.hpp"
#include "updates/feature.hpp"

namespace hl::app {

// The state of the features that keep one object of their own, one member
// each. The program makes one (features.cpp) and hands each member to its
// feature's routes, commands, steps and threads; a test may make its own.
struct Features {
  mirror::MirrorFeature mirror;
  // Its toasts are the host's desktop notifications.
  ancs::AncsFeature ancs{&ancs::show_host_toast};
  clipboard::ClipboardFeature clipboard;
  // It builds the real updater.
  updates::UpdatesFeature updates;
};

// Every feature's LAN route rows (health, pairing, transfer, commands,
// clipboard, mirror); the table keeps the order of server::Route. Without
// an argument, over the program's own Features.
server::RouteTable lan_routes(Features& features);
server::RouteTable lan_routes();

// Every feature's page commands, whole rows.
PageCommands page_commands(Features& features);
PageCommands page_commands();

// Every feature's steps at the account's transitions, joined in the order
// they run (the order is written in features.cpp).
std::expected<AccountSteps, std::string> account_steps(Features& features);
std::expected<AccountSteps, std::string> account_steps();

// Registers every feature's routes, command bodies and account steps, over
// the program's own Features, and installs the real functions behind the LAN
// checks, the phone's commands and the mDNS advertisement. Called once by
// start-up before any thread starts (and by tests that drive the whole program).
void register_features();

// Starts the threads of the features, in start-up order, after the duties of
// the application core (step 10 of start-up).
void start_feature_threads(const AppState& state);

// The setup step's duties once the shell runs: the update task, and the
// support-logs link among the program's arguments.
void start_setup_tasks(std::span<const std::string> args);

// How the process ends once an installer has started (the program's tidy
// exit; it must not return).
void set_installer_started_exit(std::function<void()> exit);

// The quit paths' step: installs an update fetched ahead of time (the
// process then ends there); without one, or when it fails, returns.
void install_update_on_quit();

}  // namespace hl::app
