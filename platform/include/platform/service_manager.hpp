#pragma once

// The service manager, shared by both programs: the desktop program starts,
// stops and queries the helper service; the helper installs itself as one and
// runs under its control dispatcher.
//
// On this host it is a small manager of our own. Each registered service is a
// folder in the manager's state folder holding its registration (name, display
// name, binary path, start type, failure actions, security descriptor text,
// description) and its last reported status. Starting a service runs its binary
// path as a detached process (its own session, standard output and error
// appended to console.log in the service's folder) with the service account's
// folders in its environment; the process's control dispatcher then serves the
// service's controls on a Unix socket in that folder. Stopping sends the stop
// control through that socket to the service's control handler, as do the
// session and power events that tests play (deliver_session_change and the
// others below). The PC's own session and power events come from logind on
// the system bus, followed by the dispatcher of every running service that
// accepts them: PrepareForSleep (PBT_APMSUSPEND, then PBT_APMRESUMEAUTOMATIC
// at the wake), PrepareForShutdown (the pre-shutdown control) and the lock
// state of the user's session (Lock, Unlock and LockedHint: WTS_SESSION_LOCK
// and WTS_SESSION_UNLOCK, once per change).
//
// Numbers (states, controls, access rights, error codes) are Windows' own, so
// that callers read them as they would there. Handles carry the access they
// were opened with and refuse other operations with ERROR_ACCESS_DENIED; the
// security descriptor is recorded but not enforced (every process of this
// host runs as one account). Failure actions are recorded; nothing restarts a
// service whose process ended.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hl::platform::services {

// A Windows error number (ERROR_ACCESS_DENIED 5 and the ones below).
using ServiceError = std::uint32_t;

inline constexpr ServiceError ERROR_ACCESS_DENIED = 5;
inline constexpr ServiceError ERROR_INVALID_PARAMETER = 87;
inline constexpr ServiceError ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr ServiceError ERROR_INVALID_SECURITY_DESCR = 1338;
inline constexpr ServiceError ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr ServiceError ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr ServiceError ERROR_SERVICE_DISABLED = 1058;
inline constexpr ServiceError ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr ServiceError ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr ServiceError ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr ServiceError ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr ServiceError ERROR_SERVICE_EXISTS = 1073;
inline constexpr ServiceError ERROR_SERVICE_START_FAILED = 1069;  // the binary could not be started

// Access rights of the manager.
inline constexpr std::uint32_t SC_MANAGER_CONNECT = 0x0001;
inline constexpr std::uint32_t SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr std::uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;
// Access rights of a service.
inline constexpr std::uint32_t SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr std::uint32_t SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr std::uint32_t SERVICE_QUERY_STATUS = 0x0004;
inline constexpr std::uint32_t SERVICE_START = 0x0010;
inline constexpr std::uint32_t SERVICE_STOP = 0x0020;
inline constexpr std::uint32_t SERVICE_INTERROGATE = 0x0080;
inline constexpr std::uint32_t SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr std::uint32_t DELETE = 0x10000;
inline constexpr std::uint32_t READ_CONTROL = 0x20000;
inline constexpr std::uint32_t WRITE_DAC = 0x40000;
inline constexpr std::uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

inline constexpr std::uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr std::uint32_t SERVICE_AUTO_START = 2;
inline constexpr std::uint32_t SERVICE_DEMAND_START = 3;
inline constexpr std::uint32_t SERVICE_DISABLED = 4;
inline constexpr std::uint32_t SERVICE_ERROR_NORMAL = 1;
inline constexpr std::uint32_t SERVICE_NO_CHANGE = 0xFFFFFFFF;

// States.
inline constexpr std::uint32_t SERVICE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;

// Controls, and the controls a status says it accepts.
inline constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr std::uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr std::uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr std::uint32_t SERVICE_CONTROL_POWEREVENT = 13;
inline constexpr std::uint32_t SERVICE_CONTROL_SESSIONCHANGE = 14;
inline constexpr std::uint32_t SERVICE_CONTROL_PRESHUTDOWN = 15;
inline constexpr std::uint32_t SERVICE_ACCEPT_STOP = 0x1;
inline constexpr std::uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;
inline constexpr std::uint32_t SERVICE_ACCEPT_POWEREVENT = 0x40;
inline constexpr std::uint32_t SERVICE_ACCEPT_SESSIONCHANGE = 0x80;
inline constexpr std::uint32_t SERVICE_ACCEPT_PRESHUTDOWN = 0x100;

// Session-change reasons and power events (the event type of those controls).
inline constexpr std::uint32_t WTS_CONSOLE_CONNECT = 1;
inline constexpr std::uint32_t WTS_SESSION_LOGON = 5;
inline constexpr std::uint32_t WTS_SESSION_LOGOFF = 6;
inline constexpr std::uint32_t WTS_SESSION_LOCK = 7;
inline constexpr std::uint32_t WTS_SESSION_UNLOCK = 8;
inline constexpr std::uint32_t PBT_APMSUSPEND = 4;
inline constexpr std::uint32_t PBT_APMRESUMESUSPEND = 7;
inline constexpr std::uint32_t PBT_APMPOWERSTATUSCHANGE = 10;
inline constexpr std::uint32_t PBT_APMRESUMEAUTOMATIC = 0x12;

// Failure-action types.
inline constexpr std::uint32_t SC_ACTION_NONE = 0;
inline constexpr std::uint32_t SC_ACTION_RESTART = 1;

struct ServiceStatus {
  std::uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
  std::uint32_t current_state = SERVICE_STOPPED;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint_ms = 0;
};

// The status with the process that runs the service (0 while it does not run).
struct ServiceStatusProcess {
  ServiceStatus status;
  std::uint32_t process_id = 0;
};

struct ServiceConfig {
  std::uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
  std::uint32_t start_type = SERVICE_DEMAND_START;
  std::uint32_t error_control = SERVICE_ERROR_NORMAL;
  // The command line that starts the service: the program, quoted where it
  // needs to be (platform/command_line.hpp), then any arguments.
  std::string binary_path;
  std::string display_name;
  std::string account = "LocalSystem";
};

// What change_config changes: every member left empty (or SERVICE_NO_CHANGE)
// stays as registered. The account cannot be changed here.
struct ServiceConfigChange {
  std::uint32_t service_type = SERVICE_NO_CHANGE;
  std::uint32_t start_type = SERVICE_NO_CHANGE;
  std::uint32_t error_control = SERVICE_NO_CHANGE;
  std::optional<std::string> binary_path;
  std::optional<std::string> display_name;
};

struct FailureAction {
  std::uint32_t type = SC_ACTION_NONE;
  std::uint32_t delay_ms = 0;
};

struct FailureActions {
  std::uint32_t reset_period_s = 0;
  std::string reboot_message;
  std::string command;
  std::vector<FailureAction> actions;
};

class Service;

// An open handle to the manager.
class ServiceManager {
 public:
  // Opens the local manager. Fails only when its state folder cannot be made.
  static std::expected<ServiceManager, ServiceError> open(std::uint32_t access);

  // ERROR_SERVICE_DOES_NOT_EXIST when no such service is registered.
  std::expected<Service, ServiceError> open_service(std::string_view name, std::uint32_t access) const;
  // Registers a new service (ERROR_SERVICE_EXISTS when the name is taken);
  // needs SC_MANAGER_CREATE_SERVICE.
  std::expected<Service, ServiceError> create_service(std::string_view name, const ServiceConfig& config,
                                                       std::uint32_t access) const;
  // The names of every registered service.
  std::vector<std::string> service_names() const;

 private:
  explicit ServiceManager(std::uint32_t access) : access_(access) {}
  std::uint32_t access_;
};

// An open handle to one service.
class Service {
 public:
  const std::string& name() const { return name_; }

  std::expected<void, ServiceError> change_config(const ServiceConfigChange& change);  // SERVICE_CHANGE_CONFIG
  std::expected<void, ServiceError> set_description(std::string_view description);    // SERVICE_CHANGE_CONFIG
  std::expected<void, ServiceError> set_failure_actions(const FailureActions& actions);  // SERVICE_CHANGE_CONFIG
  // SDDL text of the access rights (DACL only); WRITE_DAC. Text that is not a
  // DACL of the form "D:" followed by parenthesised entries is refused with
  // ERROR_INVALID_SECURITY_DESCR.
  std::expected<void, ServiceError> set_security_descriptor(std::string_view sddl);

  std::expected<ServiceConfig, ServiceError> query_config() const;  // SERVICE_QUERY_CONFIG
  std::expected<std::string, ServiceError> query_description() const;
  std::expected<FailureActions, ServiceError> query_failure_actions() const;
  std::expected<std::string, ServiceError> query_security_descriptor() const;  // READ_CONTROL

  // SERVICE_QUERY_STATUS. A service whose process has ended without
  // reporting a stop reads as stopped, with process id 0.
  std::expected<ServiceStatusProcess, ServiceError> query_status() const;

  // SERVICE_START. Starts the binary and waits (up to 30 s) until its control
  // dispatcher is serving. ERROR_SERVICE_ALREADY_RUNNING when it runs,
  // ERROR_SERVICE_DISABLED for a disabled service, ERROR_SERVICE_START_FAILED
  // when the binary cannot be started, ERROR_SERVICE_REQUEST_TIMEOUT when the
  // process never connected (or ended first).
  std::expected<void, ServiceError> start();

  // Sends a control to the service's handler and returns the status after it
  // (stop needs SERVICE_STOP, interrogate SERVICE_INTERROGATE, codes 128-255
  // SERVICE_USER_DEFINED_CONTROL). ERROR_SERVICE_NOT_ACTIVE while it does not
  // run, ERROR_SERVICE_CANNOT_ACCEPT_CTRL for a control its status does not
  // accept; a handler's own non-zero answer is returned as the error.
  std::expected<ServiceStatusProcess, ServiceError> control(std::uint32_t code, std::uint32_t event_type = 0);

  // DELETE. Removes the registration; a running service keeps running.
  std::expected<void, ServiceError> remove();

 private:
  friend class ServiceManager;
  Service(std::string name, std::uint32_t access) : name_(std::move(name)), access_(access) {}
  std::string name_;
  std::uint32_t access_;
};

// --- inside a service process ------------------------------------------------------

// The control handler: (control, event type) -> a Windows error code
// (0 = NO_ERROR). It runs on the dispatcher's thread.
using ControlHandler = std::function<std::uint32_t(std::uint32_t control, std::uint32_t event_type)>;

// Connects the process to the manager as the service it was started for and
// serves its controls on the calling thread; `service_main` runs on a thread
// of its own. Returns once the service has reported SERVICE_STOPPED (or its
// main returned). ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the process was
// not started by the manager for the service `name`.
std::expected<void, ServiceError> run_service_dispatcher(
    std::string_view name, const std::function<void(std::vector<std::string> args)>& service_main);

// Registers the handler of the running service (from its service main).
// ERROR_SERVICE_DOES_NOT_EXIST when this process was not started as `name`.
std::expected<void, ServiceError> register_control_handler(std::string_view name, ControlHandler handler);

// Reports the service's status to the manager (from its service main or
// handler); reporting SERVICE_STOPPED ends the dispatcher. The first report
// of SERVICE_RUNNING that accepts power events, session changes or the
// pre-shutdown starts following logind for them.
std::expected<void, ServiceError> set_service_status(const ServiceStatus& status);

// --- the host's sessions and power, as tests play them -----------------------------

// Delivers a session change (a WTS_* reason) to every running service that
// accepts session changes; a power event (PBT_*) to those that accept power
// events; the pre-shutdown control to those that accept it. Returns how many
// services took it.
int deliver_session_change(std::uint32_t reason);
int deliver_power_event(std::uint32_t event_type);
int deliver_preshutdown();

// The manager's state folder: $HL_SERVICES_DIR, else "hl-service-manager" in
// the machine's program-data folder.
std::filesystem::path service_manager_dir();

// Makes the state folder, or a folder in it, with its missing parents, 0755
// (a umask of 002 adds no group write): service.json there names a binary to
// run, so the folders are written by their owner alone. One of ours that
// exists with group or other write loses those bits. Success when the folder
// is there.
std::expected<void, std::string> make_service_manager_dirs(const std::filesystem::path& dir);

// The home folder of the account services run as ("systemprofile" in the
// manager's state folder); a service's HOME, and its XDG folders below it.
std::filesystem::path service_account_home();
// That account's local application-data folder (its XDG_DATA_HOME), whoever asks.
std::filesystem::path service_account_local_app_data_dir();

}  // namespace hl::platform::services
