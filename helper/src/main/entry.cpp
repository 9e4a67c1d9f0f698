/*
 * Turns the process's first argument into one mode and an exit code. The argument is compared
 * exactly, and whatever matches no mode goes to the service dispatcher. Installing and
 * uninstalling report failures only in the helper's log and still return 0, while the console
 * mode's code depends on how the worker loop ended. Both stop a running service before they change
 * its registration.
 */
#include "main/entry.hpp"

#include <cstdio>
#include <iostream>

#include "main/log.hpp"
#include "main/service.hpp"
#include "main/settings.hpp"
#include "main/worker.hpp"
#include "platform/command_line.hpp"
#include "platform/power.hpp"
#include "platform/service_manager.hpp"
#include "winsys/setup.hpp"

namespace hl::helper {
namespace svc = platform::services;

namespace {

// Bounds the read below: after 1024 bytes without a line feed the loop ends and the rest of the
// line stays unread.
constexpr std::size_t kMaxStdinToken = 1024;

// "-" in place of the token: it comes on standard input (one line), so that
// it never shows in the list of running processes.
std::string token_argument(const std::vector<std::string>& args) {
  // The token follows the program name, the mode and the digest; a missing one gives an empty
  // string, and standard input isn't read.
  std::string token = args.size() > 3 ? args[3] : std::string();
  if (token != "-") return token;
  std::string line;
  // An int, so that EOF stays distinct from the byte 0xFF.
  int c = 0;
  while (line.size() < kMaxStdinToken && (c = std::fgetc(stdin)) != EOF && c != '\n') line += static_cast<char>(c);
  return line;
}

int install_mode() {
  const std::string path = platform::current_executable_path();
  if (path.empty()) return 0;
  remove_legacy_task();
  (void)stop_service_and_wait(std::chrono::seconds(20));
  auto installed = install_service(path);
  // After a failed installation nothing is started and this holds a success value, so installed
  // must be tested first below, or the failure would be logged as done.
  auto started = installed ? start_service() : std::expected<void, std::string>{};
  if (!installed) {
    write_helper_log("install: " + installed.error());
  } else if (!started) {
    write_helper_log("install: " + started.error());
  } else {
    write_helper_log("install: done (" + path + ")");
  }
  return 0;
}

int uninstall_mode() {
  (void)stop_service_and_wait(std::chrono::seconds(10));
  auto manager = open_service_manager(svc::SC_MANAGER_CONNECT);
  if (!manager) {
    write_helper_log("uninstall: " + manager.error());
  } else if (auto service = open_service(*manager, svc::DELETE); !service) {
    // A service that can't be opened counts as already removed, so uninstalling twice logs the
    // same line.
    write_helper_log("uninstall: done");
  } else if (!service->remove()) {
    write_helper_log("uninstall: delete service: " + std::string(kWinapiFailure));
  } else {
    write_helper_log("uninstall: done");
  }
  // Reached from every branch above, so the old task goes even when the service could not be
  // deleted.
  remove_legacy_task();
  return 0;
}

int console_mode() {
  write_helper_log("running in console mode");
  // The sender is never used to send, but it must live as long as the loop: without it the count
  // falls to 0 and the worker's channel reads as closed.
  auto [channel, sender] = WorkerChannel::make();
  return worker_loop(*channel) ? 0 : 1;
}

// The help test expects the first line word for word and looks for the mode names and
// HL_HELPER_IPC_PORT in the text.
constexpr std::string_view kUsage =
    "usage: harborlume-helper [mode]\n"
    "\n"
    "The Harborlume helper service. Started without a mode it runs as the service\n"
    "HarborlumeHelper, which the service manager starts (the desktop program sets it up).\n"
    "\n"
    "  --setup <sha256> <token>|-   install this copy as the service and record the\n"
    "                               desktop program's IPC token (\"-\": one line on\n"
    "                               standard input); run elevated by the desktop program\n"
    "  --install                    register and start the service without a token\n"
    "  --uninstall                  stop and remove the service\n"
    "  --run-console                run the helper in this console instead of as a service\n"
    "  --lock                       lock the session this runs in\n"
    "  --version                    print the version (0.2.7)\n"
    "  --help, -h                   print this text\n"
    "\n"
    "Settings: HL_HELPER_IPC_PORT (the desktop program's port, 52999), HL_HELPER_API_BASE\n"
    "(the backend), HL_PROGRAMDATA (machine-wide data, /var/lib) and HL_PROGRAMFILES\n"
    "(where --setup installs, /opt). The service's log is helper.log in the service\n"
    "account's local data folder under $HL_PROGRAMDATA/hl-service-manager.\n";

int dispatcher_mode() {
  if (auto r = svc::run_service_dispatcher(kServiceName, service_main); !r)
    write_helper_log("not started by SCM: " + std::string(kWinapiFailure));
  return 0;
}

}  // namespace

int helper_main(const std::vector<std::string>& args) {
  const std::string mode = args.size() > 1 ? args[1] : std::string();
  // The only mode that may read standard input, since token_argument is called nowhere else.
  if (mode == "--setup") return setup(args.size() > 2 ? args[2] : std::string(), token_argument(args));
  if (mode == "--lock") {
    (void)platform::lock_workstation();
    return 0;
  }
  if (mode == "--install") return install_mode();
  if (mode == "--uninstall") return uninstall_mode();
  if (mode == "--version") {
    std::cout << kHelperVersion << "\n";
    return 0;
  }
  // Only printed: nothing is logged, so no folder is made.
  if (mode == "--help" || mode == "-h") {
    std::cout << kUsage;
    return 0;
  }
  if (mode == "--run-console") return console_mode();
  return dispatcher_mode();
}

}  // namespace hl::helper
