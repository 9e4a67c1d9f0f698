// Starting and controlling a running service, the manager's side: the start
// that waits for the service's control dispatcher (service_dispatcher.cpp),
// the status a caller sees, and the controls sent over the control socket.

#include "platform/service_manager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/command_line.hpp"
#include "platform/files.hpp"
#include "platform/user_session.hpp"
#include "process_spawn.hpp"
#include "service_manager_internal.hpp"

namespace hl::platform::services {
namespace fs = std::filesystem;

using namespace internal;

namespace {

constexpr auto kStartWait = std::chrono::seconds(30);
constexpr auto kControlWait = std::chrono::seconds(30);
constexpr std::uintmax_t kConsoleLogLimit = 256 * 1024;
constexpr std::uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
constexpr std::uint32_t SERVICE_ACCEPT_PARAMCHANGE = 0x8;
constexpr std::uint32_t SERVICE_ACCEPT_NETBINDCHANGE = 0x10;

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

int deliver_session_change(std::uint32_t reason) {
  return deliver_to_all(SERVICE_CONTROL_SESSIONCHANGE, reason, SERVICE_ACCEPT_SESSIONCHANGE);
}

int deliver_power_event(std::uint32_t event_type) {
  return deliver_to_all(SERVICE_CONTROL_POWEREVENT, event_type, SERVICE_ACCEPT_POWEREVENT);
}

int deliver_preshutdown() { return deliver_to_all(SERVICE_CONTROL_PRESHUTDOWN, 0, SERVICE_ACCEPT_PRESHUTDOWN); }

}  // namespace hl::platform::services
