// hl-services: the service manager of this host from the command line.
//
//   hl-services list
//   hl-services query <name>          {"name","state","pid","start_type","binary_path"} as JSON
//   hl-services start <name>
//   hl-services stop <name>           the stop control (returns without waiting)
//   hl-services delete <name>
//   hl-services session lock|unlock|logon|logoff|<reason>   a session change to every running service
//   hl-services power suspend|resume|resume-auto|<event>    a power event to every running service
//   hl-services preshutdown
//   hl-services console user|logon-screen|none             who is signed in at the console
//   hl-services --help                                     this list, changing nothing
//
// Services are files in $HL_PROGRAMDATA/hl-service-manager (HL_PROGRAMDATA is
// /var/lib unless set; HL_SERVICES_DIR names the folder itself). When a list
// or a delivery finds no service, standard error names the folder it looked in.
//
// Exit status: 0 done, 1 refused (the Windows error number on standard error), 2 usage.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/service_manager.hpp"
#include "platform/user_session.hpp"

namespace svc = hl::platform::services;

namespace {

constexpr const char* kUsage =
    "usage: hl-services list | query <name> | start <name> | stop <name> | delete <name>\n"
    "       | session lock|unlock|logon|logoff|<reason> | power suspend|resume|resume-auto|<event>\n"
    "       | preshutdown | console user|logon-screen|none | --help\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int help() {
  std::fputs(kUsage, stdout);
  std::fputs(
      "\n"
      "  list           the registered services, one name a line\n"
      "  query <name>   {\"name\",\"state\",\"pid\",\"start_type\",\"binary_path\"} as JSON (state 4: running, 1: stopped)\n"
      "  start, stop, delete <name>\n"
      "  session, power, preshutdown   tell every running service; prints how many were told\n"
      "  console        who is signed in at the console, for the services to find\n"
      "\n"
      "The services are registered in $HL_PROGRAMDATA/hl-service-manager (HL_PROGRAMDATA is\n"
      "/var/lib unless set; `make run` uses ~/.hl-machine), or in $HL_SERVICES_DIR when set.\n",
      stdout);
  return 0;
}

// Where a list or a delivery that found nothing looked, so that a wrong
// HL_PROGRAMDATA shows.
void say_where_looked(const char* found_nothing) {
  std::fprintf(stderr, "hl-services: %s in %s (set HL_PROGRAMDATA to look elsewhere)\n", found_nothing,
               svc::service_manager_dir().string().c_str());
}

int refused(std::string_view what, svc::ServiceError code) {
  std::fprintf(stderr, "%.*s: error %u\n", static_cast<int>(what.size()), what.data(), code);
  return 1;
}

std::optional<std::uint32_t> number(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return v;
}

std::optional<std::uint32_t> word_or_number(std::string_view s, const std::map<std::string_view, std::uint32_t>& words) {
  if (auto it = words.find(s); it != words.end()) return it->second;
  return number(s);
}

int delivered(int count) {
  std::printf("%d\n", count);
  if (count == 0) say_where_looked("no running service was told");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") return help();
  const std::string_view arg = argc > 2 ? argv[2] : "";

  if (command == "session") {
    auto reason = word_or_number(arg, {{"lock", svc::WTS_SESSION_LOCK},
                                       {"unlock", svc::WTS_SESSION_UNLOCK},
                                       {"logon", svc::WTS_SESSION_LOGON},
                                       {"logoff", svc::WTS_SESSION_LOGOFF}});
    if (!reason) return usage();
    return delivered(svc::deliver_session_change(*reason));
  }
  if (command == "power") {
    auto event = word_or_number(arg, {{"suspend", svc::PBT_APMSUSPEND},
                                      {"resume", svc::PBT_APMRESUMESUSPEND},
                                      {"resume-auto", svc::PBT_APMRESUMEAUTOMATIC}});
    if (!event) return usage();
    return delivered(svc::deliver_power_event(*event));
  }
  if (command == "preshutdown") return delivered(svc::deliver_preshutdown());
  if (command == "console") {
    if (arg == "user") {
      hl::platform::record_console_user_session();
    } else if (arg == "logon-screen") {
      hl::platform::set_console_logon_screen();
    } else if (arg == "none") {
      hl::platform::clear_console_session();
    } else {
      return usage();
    }
    return 0;
  }

  auto manager = svc::ServiceManager::open(svc::SC_MANAGER_CONNECT);
  if (!manager) return refused("service manager", manager.error());
  if (command == "list") {
    const auto names = manager->service_names();
    for (const auto& name : names) std::printf("%s\n", name.c_str());
    if (names.empty()) say_where_looked("no service is registered");
    return 0;
  }
  if (arg.empty()) return usage();
  auto service = manager->open_service(arg, svc::SERVICE_ALL_ACCESS);
  if (!service) return refused(arg, service.error());
  if (command == "query") {
    auto status = service->query_status();
    auto config = service->query_config();
    if (!status) return refused(arg, status.error());
    if (!config) return refused(arg, config.error());
    nlohmann::ordered_json out{{"name", std::string(arg)},
                               {"state", status->status.current_state},
                               {"pid", status->process_id},
                               {"start_type", config->start_type},
                               {"binary_path", config->binary_path}};
    std::printf("%s\n", out.dump().c_str());
    return 0;
  }
  if (command == "start") {
    if (auto r = service->start(); !r) return refused(arg, r.error());
    return 0;
  }
  if (command == "stop") {
    if (auto r = service->control(svc::SERVICE_CONTROL_STOP); !r) return refused(arg, r.error());
    return 0;
  }
  if (command == "delete") {
    if (auto r = service->remove(); !r) return refused(arg, r.error());
    return 0;
  }
  return usage();
}
