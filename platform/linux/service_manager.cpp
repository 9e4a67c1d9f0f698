#include "platform/service_manager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/command_line.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/user_session.hpp"
#include "process_spawn.hpp"
#include "service_manager_internal.hpp"

namespace hl::platform::services {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

using namespace internal;

namespace {

constexpr auto kStartWait = std::chrono::seconds(30);
constexpr auto kControlWait = std::chrono::seconds(30);
constexpr std::uintmax_t kConsoleLogLimit = 256 * 1024;
constexpr std::uint32_t ERROR_INVALID_NAME = 123;
constexpr std::uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
constexpr std::uint32_t SERVICE_ACCEPT_PARAMCHANGE = 0x8;
constexpr std::uint32_t SERVICE_ACCEPT_NETBINDCHANGE = 0x10;


bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 256 || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

}  // namespace

namespace internal {

fs::path service_dir(std::string_view name) { return service_manager_dir() / std::string(name); }

}  // namespace internal

namespace {

fs::path config_file(std::string_view name) { return service_dir(name) / "service.json"; }
fs::path status_file(std::string_view name) { return service_dir(name) / "status.json"; }


std::optional<ordered_json> read_json(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  auto v = ordered_json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

bool write_json(const fs::path& path, const ordered_json& v) {
  return write_file_atomic(path, v.dump(2), {.mode = fs::perms::owner_read | fs::perms::owner_write}).has_value();
}

std::uint32_t u32(const ordered_json& v, const char* key, std::uint32_t fallback = 0) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_unsigned()) return fallback;
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

std::uint64_t u64(const ordered_json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

std::string text(const ordered_json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The registration as it is kept in service.json.
struct Registration {
  ServiceConfig config;
  std::string description;
  FailureActions failure_actions;
  std::string security_descriptor;
};

ordered_json to_json(const std::string& name, const Registration& r) {
  ordered_json actions = ordered_json::array();
  for (const auto& a : r.failure_actions.actions) actions.push_back({{"type", a.type}, {"delay_ms", a.delay_ms}});
  return ordered_json{{"name", name},
                      {"display_name", r.config.display_name},
                      {"service_type", r.config.service_type},
                      {"start_type", r.config.start_type},
                      {"error_control", r.config.error_control},
                      {"binary_path", r.config.binary_path},
                      {"account", r.config.account},
                      {"description", r.description},
                      {"failure_actions",
                       {{"reset_period_s", r.failure_actions.reset_period_s},
                        {"reboot_message", r.failure_actions.reboot_message},
                        {"command", r.failure_actions.command},
                        {"actions", actions}}},
                      {"security_descriptor", r.security_descriptor}};
}

std::optional<Registration> read_registration(std::string_view name) {
  auto v = read_json(config_file(name));
  if (!v) return std::nullopt;
  Registration r;
  r.config.display_name = text(*v, "display_name");
  r.config.service_type = u32(*v, "service_type", SERVICE_WIN32_OWN_PROCESS);
  r.config.start_type = u32(*v, "start_type", SERVICE_DEMAND_START);
  r.config.error_control = u32(*v, "error_control", SERVICE_ERROR_NORMAL);
  r.config.binary_path = text(*v, "binary_path");
  r.config.account = text(*v, "account");
  r.description = text(*v, "description");
  r.security_descriptor = text(*v, "security_descriptor");
  if (auto fa = v->find("failure_actions"); fa != v->end() && fa->is_object()) {
    r.failure_actions.reset_period_s = u32(*fa, "reset_period_s");
    r.failure_actions.reboot_message = text(*fa, "reboot_message");
    r.failure_actions.command = text(*fa, "command");
    if (auto list = fa->find("actions"); list != fa->end() && list->is_array())
      for (const auto& a : *list) r.failure_actions.actions.push_back({u32(a, "type"), u32(a, "delay_ms")});
  }
  return r;
}


}  // namespace

namespace internal {

StatusRecord read_status_record(std::string_view name) {
  StatusRecord r;
  auto v = read_json(status_file(name));
  if (!v) return r;
  r.status.service_type = u32(*v, "service_type", SERVICE_WIN32_OWN_PROCESS);
  r.status.current_state = u32(*v, "current_state", SERVICE_STOPPED);
  r.status.controls_accepted = u32(*v, "controls_accepted");
  r.status.win32_exit_code = u32(*v, "win32_exit_code");
  r.status.service_specific_exit_code = u32(*v, "service_specific_exit_code");
  r.status.check_point = u32(*v, "check_point");
  r.status.wait_hint_ms = u32(*v, "wait_hint_ms");
  r.pid = static_cast<pid_t>(u32(*v, "process_id"));
  r.process_start = u64(*v, "process_start");
  if (auto it = v->find("dispatcher"); it != v->end() && it->is_boolean()) r.dispatcher = it->get<bool>();
  return r;
}

bool write_status_record(std::string_view name, const StatusRecord& r) {
  ordered_json v{{"service_type", r.status.service_type},
                 {"current_state", r.status.current_state},
                 {"controls_accepted", r.status.controls_accepted},
                 {"win32_exit_code", r.status.win32_exit_code},
                 {"service_specific_exit_code", r.status.service_specific_exit_code},
                 {"check_point", r.status.check_point},
                 {"wait_hint_ms", r.status.wait_hint_ms},
                 {"process_id", static_cast<std::uint32_t>(r.pid)},
                 {"process_start", r.process_start},
                 {"dispatcher", r.dispatcher}};
  return write_json(status_file(name), v);
}

}  // namespace internal

namespace {

// The status as a caller sees it: a process that has gone without reporting
// its stop reads as stopped.
StatusRecord live_status(std::string_view name) {
  StatusRecord r = read_status_record(name);
  if (r.status.current_state != SERVICE_STOPPED && (r.pid <= 0 || !detail::process_running(r.pid, r.process_start))) {
    r = StatusRecord{};
    r.status.current_state = SERVICE_STOPPED;
  }
  if (r.status.current_state == SERVICE_STOPPED) r.pid = 0;
  return r;
}

// Connects to a socket in the folder. The path goes through /proc/self/fd so
// that a deep state folder never exceeds the socket address's length limit.
Fd connect_control(std::string_view name) {
  Fd dir(::open(service_dir(name).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return {};
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/control.sock", dir.get());
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return s;
}

}  // namespace

namespace internal {

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> read_line(int fd, int timeout_ms) {
  std::string line;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (line.size() < 256) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char c = 0;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

bool parse_u32(std::string_view s, std::uint32_t& out) {
  if (s.empty() || s.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace internal

namespace {

// Sends one control to the running service and returns its handler's answer.
std::expected<std::uint32_t, ServiceError> send_control(std::string_view name, std::uint32_t code,
                                                        std::uint32_t event_type) {
  Fd s = connect_control(name);
  if (!s) return std::unexpected(ERROR_SERVICE_NOT_ACTIVE);
  if (!send_all(s.get(), std::to_string(code) + " " + std::to_string(event_type) + "\n"))
    return std::unexpected(ERROR_SERVICE_NOT_ACTIVE);
  auto reply = read_line(s.get(), static_cast<int>(std::chrono::milliseconds(kControlWait).count()));
  std::uint32_t answer = 0;
  if (!reply || !parse_u32(*reply, answer)) return std::unexpected(ERROR_SERVICE_REQUEST_TIMEOUT);
  return answer;
}

// The control-accepted flag a control needs (0: always delivered).
std::optional<std::uint32_t> accept_flag_for(std::uint32_t code) {
  switch (code) {
    case SERVICE_CONTROL_STOP: return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE: return 0;
    case SERVICE_CONTROL_SHUTDOWN: return SERVICE_ACCEPT_SHUTDOWN;
    case 6: return SERVICE_ACCEPT_PARAMCHANGE;
    case 7:
    case 8:
    case 9:
    case 10: return SERVICE_ACCEPT_NETBINDCHANGE;
    case SERVICE_CONTROL_POWEREVENT: return SERVICE_ACCEPT_POWEREVENT;
    case SERVICE_CONTROL_SESSIONCHANGE: return SERVICE_ACCEPT_SESSIONCHANGE;
    case SERVICE_CONTROL_PRESHUTDOWN: return SERVICE_ACCEPT_PRESHUTDOWN;
    default:
      if (code >= 128 && code <= 255) return 0;
      return std::nullopt;
  }
}

std::uint32_t access_for_control(std::uint32_t code) {
  if (code == SERVICE_CONTROL_STOP) return SERVICE_STOP;
  if (code == SERVICE_CONTROL_INTERROGATE) return SERVICE_INTERROGATE;
  if (code >= 128) return SERVICE_USER_DEFINED_CONTROL;
  return SERVICE_STOP;  // pause, continue and the others need the pause/continue right; stop stands in
}

std::expected<ServiceStatusProcess, ServiceError> deliver(std::string_view name, std::uint32_t code,
                                                          std::uint32_t event_type) {
  StatusRecord st = live_status(name);
  if (st.status.current_state == SERVICE_STOPPED || !st.dispatcher) return std::unexpected(ERROR_SERVICE_NOT_ACTIVE);
  auto flag = accept_flag_for(code);
  if (!flag) return std::unexpected(ERROR_INVALID_PARAMETER);
  if (*flag != 0 && (st.status.controls_accepted & *flag) == 0) return std::unexpected(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  auto answer = send_control(name, code, event_type);
  if (!answer) return std::unexpected(answer.error());
  if (*answer != 0) return std::unexpected(*answer);
  StatusRecord after = live_status(name);
  return ServiceStatusProcess{after.status, static_cast<std::uint32_t>(after.pid)};
}

int deliver_to_all(std::uint32_t code, std::uint32_t event_type, std::uint32_t accept_flag) {
  auto manager = ServiceManager::open(SC_MANAGER_CONNECT);
  if (!manager) return 0;
  int taken = 0;
  for (const auto& name : manager->service_names()) {
    StatusRecord st = live_status(name);
    if (st.status.current_state == SERVICE_STOPPED || (st.status.controls_accepted & accept_flag) == 0) continue;
    if (deliver(name, code, event_type)) ++taken;
  }
  return taken;
}

bool valid_sddl(std::string_view sddl) {
  if (!sddl.starts_with("D:")) return false;
  std::string_view rest = sddl.substr(2);
  while (!rest.empty() && rest.front() != '(') rest.remove_prefix(1);  // DACL flags such as "P" or "AI"
  if (rest.empty()) return false;
  while (!rest.empty()) {
    if (rest.front() != '(') return false;
    auto close = rest.find(')');
    if (close == std::string_view::npos) return false;
    std::string_view ace = rest.substr(1, close - 1);
    int fields = 1;
    for (char c : ace) fields += c == ';';
    if (fields != 6) return false;
    rest.remove_prefix(close + 1);
  }
  return true;
}

// The environment a service starts with: the starter's, with the folders of
// the service account instead of the starter's own.
detail::Environment service_environment(std::string_view name) {
  detail::Environment env = detail::current_environment();
  const fs::path home = service_account_home();
  std::error_code ec;
  // The account's own folders, as a profile's are.
  (void)make_service_manager_dirs(service_manager_dir());
  (void)make_private_dirs(home);
  for (const char* sub : {".config", ".local/share", ".cache", "tmp"}) (void)make_private_dirs(home / sub);
  env["HOME"] = home.string();
  env["XDG_CONFIG_HOME"] = (home / ".config").string();
  env["XDG_DATA_HOME"] = service_account_local_app_data_dir().string();
  env["XDG_CACHE_HOME"] = (home / ".cache").string();
  env["TMPDIR"] = (home / "tmp").string();
  env.erase("XDG_DOWNLOAD_DIR");
  env.erase("XDG_RUNTIME_DIR");
  env["HL_SERVICE_NAME"] = std::string(name);
  env["HL_SERVICES_DIR"] = fs::absolute(service_manager_dir(), ec).string();
  return env;
}

}  // namespace


fs::path service_manager_dir() {
  if (const char* v = std::getenv("HL_SERVICES_DIR"); v != nullptr && *v != '\0' && fs::path(v).is_absolute())
    return fs::path(v);
  return program_data_dir().value_or(fs::path("/var/lib")) / "hl-service-manager";
}

std::expected<void, std::string> make_service_manager_dirs(const fs::path& dir) {
  return make_dirs_with_mode(dir, fs::perms(0755));
}

fs::path service_account_home() { return service_manager_dir() / "systemprofile"; }

fs::path service_account_local_app_data_dir() { return service_account_home() / ".local/share"; }

// --- ServiceManager ---------------------------------------------------------------------

std::expected<ServiceManager, ServiceError> ServiceManager::open(std::uint32_t access) {
  if (!make_service_manager_dirs(service_manager_dir())) return std::unexpected(ERROR_ACCESS_DENIED);
  return ServiceManager(access);
}

std::expected<Service, ServiceError> ServiceManager::open_service(std::string_view name, std::uint32_t access) const {
  if ((access_ & SC_MANAGER_CONNECT) == 0) return std::unexpected(ERROR_ACCESS_DENIED);
  if (!valid_name(name)) return std::unexpected(ERROR_INVALID_NAME);
  std::error_code ec;
  if (!fs::is_regular_file(config_file(name), ec)) return std::unexpected(ERROR_SERVICE_DOES_NOT_EXIST);
  return Service(std::string(name), access);
}

std::expected<Service, ServiceError> ServiceManager::create_service(std::string_view name, const ServiceConfig& config,
                                                                     std::uint32_t access) const {
  if ((access_ & SC_MANAGER_CREATE_SERVICE) == 0) return std::unexpected(ERROR_ACCESS_DENIED);
  if (!valid_name(name)) return std::unexpected(ERROR_INVALID_NAME);
  if (config.binary_path.empty()) return std::unexpected(ERROR_INVALID_PARAMETER);
  ServiceLock lock(name);
  std::error_code ec;
  if (fs::is_regular_file(config_file(name), ec)) return std::unexpected(ERROR_SERVICE_EXISTS);
  Registration r;
  r.config = config;
  if (r.config.account.empty()) r.config.account = "LocalSystem";
  if (!write_json(config_file(name), to_json(std::string(name), r))) return std::unexpected(ERROR_ACCESS_DENIED);
  return Service(std::string(name), access);
}

std::vector<std::string> ServiceManager::service_names() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(service_manager_dir(), ec)) {
    std::string n = entry.path().filename().string();
    if (valid_name(n) && fs::is_regular_file(entry.path() / "service.json", ec)) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// --- Service ---------------------------------------------------------------------------

namespace {

template <class Fn>
std::expected<void, ServiceError> edit_registration(const std::string& name, Fn&& fn) {
  ServiceLock lock(name);
  auto r = read_registration(name);
  if (!r) return std::unexpected(ERROR_SERVICE_DOES_NOT_EXIST);
  if (auto err = fn(*r); err != 0) return std::unexpected(err);
  if (!write_json(config_file(name), to_json(name, *r))) return std::unexpected(ERROR_ACCESS_DENIED);
  return {};
}

}  // namespace

std::expected<void, ServiceError> Service::change_config(const ServiceConfigChange& change) {
  if ((access_ & SERVICE_CHANGE_CONFIG) == 0) return std::unexpected(ERROR_ACCESS_DENIED);
  return edit_registration(name_, [&](Registration& r) -> ServiceError {
    if (change.binary_path && change.binary_path->empty()) return ERROR_INVALID_PARAMETER;
    if (change.start_type != SERVICE_NO_CHANGE && change.start_type > SERVICE_DISABLED) return ERROR_INVALID_PARAMETER;
    if (change.service_type != SERVICE_NO_CHANGE) r.config.service_type = change.service_type;
    if (change.start_type != SERVICE_NO_CHANGE) r.config.start_type = change.start_type;
    if (change.error_control != SERVICE_NO_CHANGE) r.config.error_control = change.error_control;
    if (change.binary_path) r.config.binary_path = *change.binary_path;
    if (change.display_name) r.config.display_name = *change.display_name;
    return 0;
  });
}

std::expected<void, ServiceError> Service::set_description(std::string_view description) {
  if ((access_ & SERVICE_CHANGE_CONFIG) == 0) return std::unexpected(ERROR_ACCESS_DENIED);
  return edit_registration(name_, [&](Registration& r) -> ServiceError {
    r.description = std::string(description);
    return 0;
  });
}

std::expected<void, ServiceError> Service::set_failure_actions(const FailureActions& actions) {
  if ((access_ & SERVICE_CHANGE_CONFIG) == 0) return std::unexpected(ERROR_ACCESS_DENIED);
  return edit_registration(name_, [&](Registration& r) -> ServiceError {
    r.failure_actions = actions;
    return 0;
  });
}

std::expected<void, ServiceError> Service::set_security_descriptor(std::string_view sddl) {
  if ((access_ & WRITE_DAC) == 0) return std::unexpected(ERROR_ACCESS_DENIED);
  if (!valid_sddl(sddl)) return std::unexpected(ERROR_INVALID_SECURITY_DESCR);
  return edit_registration(name_, [&](Registration& r) -> ServiceError {
    r.security_descriptor = std::string(sddl);
    return 0;
  });
}

std::expected<ServiceConfig, ServiceError> Service::query_config() const {
  if ((access_ & SERVICE_QUERY_CONFIG) == 0) return std::unexpected(ERROR_ACCESS_DENIED);
  auto r = read_registration(name_);
  if (!r) return std::unexpected(ERROR_SERVICE_DOES_NOT_EXIST);
  return r->config;
}

std::expected<std::string, ServiceError> Service::query_description() const {
  if ((access_ & SERVICE_QUERY_CONFIG) == 0) return std::unexpected(ERROR_ACCESS_DENIED);
  auto r = read_registration(name_);
  if (!r) return std::unexpected(ERROR_SERVICE_DOES_NOT_EXIST);
  return r->description;
}

std::expected<FailureActions, ServiceError> Service::query_failure_actions() const {
  if ((access_ & SERVICE_QUERY_CONFIG) == 0) return std::unexpected(ERROR_ACCESS_DENIED);
  auto r = read_registration(name_);
  if (!r) return std::unexpected(ERROR_SERVICE_DOES_NOT_EXIST);
  return r->failure_actions;
}

std::expected<std::string, ServiceError> Service::query_security_descriptor() const {
  if ((access_ & READ_CONTROL) == 0) return std::unexpected(ERROR_ACCESS_DENIED);
  auto r = read_registration(name_);
  if (!r) return std::unexpected(ERROR_SERVICE_DOES_NOT_EXIST);
  return r->security_descriptor;
}

std::expected<ServiceStatusProcess, ServiceError> Service::query_status() const {
  if ((access_ & SERVICE_QUERY_STATUS) == 0) return std::unexpected(ERROR_ACCESS_DENIED);
  StatusRecord r = live_status(name_);
  return ServiceStatusProcess{r.status, static_cast<std::uint32_t>(r.pid)};
}

std::expected<void, ServiceError> Service::start() {
  if ((access_ & SERVICE_START) == 0) return std::unexpected(ERROR_ACCESS_DENIED);
  pid_t pid = 0;
  std::uint64_t start_time = 0;
  {
    ServiceLock lock(name_);
    auto reg = read_registration(name_);
    if (!reg) return std::unexpected(ERROR_SERVICE_DOES_NOT_EXIST);
    if (live_status(name_).status.current_state != SERVICE_STOPPED) return std::unexpected(ERROR_SERVICE_ALREADY_RUNNING);
    if (reg->config.start_type == SERVICE_DISABLED) return std::unexpected(ERROR_SERVICE_DISABLED);
    // The first program of the user's session that starts a service stands for
    // the user signed in at the console.
    record_console_user_session_if_unset();
    auto argv = split_command_line(reg->config.binary_path);
    // The service's output is kept as the helper keeps its log: emptied once
    // it is over its limit (the helper also empties it while it runs).
    const fs::path console = service_dir(name_) / "console.log";
    std::error_code ec;
    if (auto size = fs::file_size(console, ec); !ec && size > kConsoleLogLimit) fs::resize_file(console, 0, ec);
    auto spawned = detail::spawn_detached(argv, service_environment(name_), console);
    if (!spawned) {
      StatusRecord failed;
      failed.status.win32_exit_code = ERROR_SERVICE_START_FAILED;
      write_status_record(name_, failed);
      return std::unexpected(ERROR_SERVICE_START_FAILED);
    }
    pid = *spawned;
    start_time = detail::process_start_time(pid).value_or(0);
    StatusRecord pending;
    pending.status.current_state = SERVICE_START_PENDING;
    pending.pid = pid;
    pending.process_start = start_time;
    write_status_record(name_, pending);
  }
  // Started once its control dispatcher serves (the service reports the rest).
  const auto until = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < until) {
    StatusRecord st = read_status_record(name_);
    if (st.pid == pid && st.dispatcher) return {};
    if (!detail::process_running(pid, start_time)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ServiceLock lock(name_);
  StatusRecord st = read_status_record(name_);
  if (st.pid == pid && st.dispatcher) return {};
  StatusRecord failed;
  failed.status.win32_exit_code = ERROR_SERVICE_REQUEST_TIMEOUT;
  write_status_record(name_, failed);
  return std::unexpected(ERROR_SERVICE_REQUEST_TIMEOUT);
}

std::expected<ServiceStatusProcess, ServiceError> Service::control(std::uint32_t code, std::uint32_t event_type) {
  if ((access_ & access_for_control(code)) == 0) return std::unexpected(ERROR_ACCESS_DENIED);
  // Session, power and pre-shutdown controls come from the system, not from callers.
  if (code == SERVICE_CONTROL_POWEREVENT || code == SERVICE_CONTROL_SESSIONCHANGE || code == SERVICE_CONTROL_PRESHUTDOWN ||
      code == SERVICE_CONTROL_SHUTDOWN)
    return std::unexpected(ERROR_INVALID_PARAMETER);
  return deliver(name_, code, event_type);
}

std::expected<void, ServiceError> Service::remove() {
  if ((access_ & DELETE) == 0) return std::unexpected(ERROR_ACCESS_DENIED);
  ServiceLock lock(name_);
  std::error_code ec;
  if (!fs::remove(config_file(name_), ec)) return std::unexpected(ec ? ERROR_ACCESS_DENIED : ERROR_SERVICE_DOES_NOT_EXIST);
  return {};
}

int deliver_session_change(std::uint32_t reason) {
  return deliver_to_all(SERVICE_CONTROL_SESSIONCHANGE, reason, SERVICE_ACCEPT_SESSIONCHANGE);
}

int deliver_power_event(std::uint32_t event_type) {
  return deliver_to_all(SERVICE_CONTROL_POWEREVENT, event_type, SERVICE_ACCEPT_POWEREVENT);
}

int deliver_preshutdown() { return deliver_to_all(SERVICE_CONTROL_PRESHUTDOWN, 0, SERVICE_ACCEPT_PRESHUTDOWN); }

}  // namespace hl::platform::services
