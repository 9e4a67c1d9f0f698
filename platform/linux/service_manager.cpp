// The service registry: the records of installed services, each in its own
// folder under the manager's folder: its registration (service.json) and the
// status its process last reported (status.json). Opening, creating, listing,
// reconfiguring and removing a service touch only these records; starting and
// controlling a running service is service_control.cpp's.

#include "platform/service_manager.hpp"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "service_manager_internal.hpp"

namespace hl::platform::services {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

using namespace internal;

namespace {

// The Win32 code for a badly formed name. open_service and create_service return it before the
// name is used in any path.
constexpr std::uint32_t ERROR_INVALID_NAME = 123;

// The name becomes a folder name under the manager's folder, so whatever could lead elsewhere is
// refused: separators, "." and "..", and the empty name. Spaces and UTF-8 letters pass.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 256 || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

// Registration and status are kept in separate files so that a status report from the service's
// process does not rewrite its configuration, nor an edit its status.
fs::path config_file(std::string_view name) { return service_dir(name) / "service.json"; }
fs::path status_file(std::string_view name) { return service_dir(name) / "status.json"; }

// A file that can't be read, isn't JSON or holds something other than an object gives nullopt, so
// callers can look up keys without checking the value's kind first.
std::optional<ordered_json> read_json(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  // The last argument turns parse exceptions off; malformed text comes back as a discarded value,
  // tested on the next line.
  auto v = ordered_json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

bool write_json(const fs::path& path, const ordered_json& v) {
  return write_file_atomic(path, v.dump(2), {.mode = fs::perms::owner_read | fs::perms::owner_write}).has_value();
}

// A missing key and a value of the wrong kind are treated alike: "2", -1 and 2.0 all give the
// fallback. On a value that isn't an object, find returns end(), so that gives the fallback too.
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

// The keys must match those in read_registration, which falls back to a default without an error
// when one differs. "name" is for a person reading the file: it is not read back, since the
// folder's name identifies the service.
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

// Checks the shape only, not what the fields mean: "D:", optional flags, then at least one
// parenthesised entry and nothing after the last. "D:P(A;;GA;;;SY)" passes; "D:P" has no entry and
// fails, as does a string that starts with an owner part.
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
    // Fields are separators plus one: "A;;GA;;;SY" has five semicolons, so six fields, some of
    // them empty.
    int fields = 1;
    for (char c : ace) fields += c == ';';
    if (fields != 6) return false;
    rest.remove_prefix(close + 1);
  }
  return true;
}

}  // namespace

namespace internal {

// The name goes in as it stands, and joining an absolute path would replace the manager's folder.
// That is why open_service and create_service run valid_name first.
fs::path service_dir(std::string_view name) { return service_manager_dir() / std::string(name); }

// nullopt means there is no usable registration, which callers report as a service that does not
// exist. A single missing or mistyped key only gives that field its default.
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
  // Optional at each level: without the object or its list, the failure actions stay as
  // default-constructed. A list element that isn't an object still adds an action, with type 0 and
  // delay 0.
  if (auto fa = v->find("failure_actions"); fa != v->end() && fa->is_object()) {
    r.failure_actions.reset_period_s = u32(*fa, "reset_period_s");
    r.failure_actions.reboot_message = text(*fa, "reboot_message");
    r.failure_actions.command = text(*fa, "command");
    if (auto list = fa->find("actions"); list != fa->end() && list->is_array())
      for (const auto& a : *list) r.failure_actions.actions.push_back({u32(a, "type"), u32(a, "delay_ms")});
  }
  return r;
}

// Doesn't report failure: without a readable file the caller gets a default record, with pid 0 and
// no dispatcher. A file that lacks the state counts as stopped.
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
  // Kept with the pid because the system reuses pids; the start time tells the recorded process
  // from a later one with the same number.
  r.process_start = u64(*v, "process_start");
  if (auto it = v->find("dispatcher"); it != v->end() && it->is_boolean()) r.dispatcher = it->get<bool>();
  return r;
}

// Replaces the whole record, so a caller that wants to keep fields must read it first, as the
// dispatcher does when the service main ends. It takes no lock itself: each ServiceLock opens the
// lock file anew, so a second one here would wait forever on the caller's own.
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

fs::path service_manager_dir() {
  // The variable counts only if absolute, since a relative path would mean a different folder in
  // each working directory. It is used as it is; the subfolder below is added only to the
  // fallback, for example /var/lib/hl-service-manager.
  if (const char* v = std::getenv("HL_SERVICES_DIR"); v != nullptr && *v != '\0' && fs::path(v).is_absolute())
    return fs::path(v);
  return program_data_dir().value_or(fs::path("/var/lib")) / "hl-service-manager";
}

// ServiceLock also calls this to make a service's own folder. The mode asked for lets other
// accounts pass through the folders, while write_json asks for owner-only files.
std::expected<void, std::string> make_service_manager_dirs(const fs::path& dir) {
  return make_dirs_with_mode(dir, fs::perms(0755));
}

// Lies beside the service folders; service_names passes over it as long as it holds no
// service.json.
fs::path service_account_home() { return service_manager_dir() / "systemprofile"; }

fs::path service_account_local_app_data_dir() { return service_account_home() / ".local/share"; }

// --- ServiceManager ---------------------------------------------------------------------

std::expected<ServiceManager, ServiceError> ServiceManager::open(std::uint32_t access) {
  // Made here so that the later calls find the folder. Any failure is reported as access denied,
  // whatever its cause.
  if (!make_service_manager_dirs(service_manager_dir())) return std::unexpected(ERROR_ACCESS_DENIED);
  return ServiceManager(access);
}

std::expected<Service, ServiceError> ServiceManager::open_service(std::string_view name, std::uint32_t access) const {
  if ((access_ & SC_MANAGER_CONNECT) == 0) return std::unexpected(ERROR_ACCESS_DENIED);
  if (!valid_name(name)) return std::unexpected(ERROR_INVALID_NAME);
  std::error_code ec;
  // No lock is taken, so the service may be removed after this check. The Service's methods read
  // the file again on each call and report that themselves.
  if (!fs::is_regular_file(config_file(name), ec)) return std::unexpected(ERROR_SERVICE_DOES_NOT_EXIST);
  return Service(std::string(name), access);
}

std::expected<Service, ServiceError> ServiceManager::create_service(std::string_view name, const ServiceConfig& config,
                                                                     std::uint32_t access) const {
  if ((access_ & SC_MANAGER_CREATE_SERVICE) == 0) return std::unexpected(ERROR_ACCESS_DENIED);
  if (!valid_name(name)) return std::unexpected(ERROR_INVALID_NAME);
  if (config.binary_path.empty()) return std::unexpected(ERROR_INVALID_PARAMETER);
  // Taken before the existence check, so that two creators can't both find the name free. It also
  // makes the service's folder, which the write below needs, and so must follow valid_name.
  ServiceLock lock(name);
  std::error_code ec;
  if (fs::is_regular_file(config_file(name), ec)) return std::unexpected(ERROR_SERVICE_EXISTS);
  Registration r;
  r.config = config;
  // The default is stored, not filled in on reading, so query_config returns the account by name.
  if (r.config.account.empty()) r.config.account = "LocalSystem";
  if (!write_json(config_file(name), to_json(std::string(name), r))) return std::unexpected(ERROR_ACCESS_DENIED);
  return Service(std::string(name), access);
}

std::vector<std::string> ServiceManager::service_names() const {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a folder that can't be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(service_manager_dir(), ec)) {
    std::string n = entry.path().filename().string();
    // The folder of a removed service stays behind without its service.json and is left out here.
    if (valid_name(n) && fs::is_regular_file(entry.path() / "service.json", ec)) names.push_back(n);
  }
  // Directory order is unspecified; sorting gives callers a stable list.
  std::sort(names.begin(), names.end());
  return names;
}

// --- Service ---------------------------------------------------------------------------

namespace {

// Reads, changes and writes under one lock, so that two edits at once don't lose each other's
// fields. `fn` changes a copy and returns 0 to have it saved; any other code is handed to the
// caller and the file stays as it was. `fn` must not take the same service's lock, or it would
// wait on this one.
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
    // An absent path means keep the old one; a present but empty one is refused, as in
    // create_service.
    if (change.binary_path && change.binary_path->empty()) return ERROR_INVALID_PARAMETER;
    // The no-change mark is tested first because it is itself a large number, which the range
    // check would refuse.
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

// Replaces the whole set, without merging: an empty list of actions clears the earlier ones.
std::expected<void, ServiceError> Service::set_failure_actions(const FailureActions& actions) {
  if ((access_ & SERVICE_CHANGE_CONFIG) == 0) return std::unexpected(ERROR_ACCESS_DENIED);
  return edit_registration(name_, [&](Registration& r) -> ServiceError {
    r.failure_actions = actions;
    return 0;
  });
}

std::expected<void, ServiceError> Service::set_security_descriptor(std::string_view sddl) {
  if ((access_ & WRITE_DAC) == 0) return std::unexpected(ERROR_ACCESS_DENIED);
  // Checked before the lock and the read, so a malformed descriptor costs no file access. The text
  // is then stored unchanged.
  if (!valid_sddl(sddl)) return std::unexpected(ERROR_INVALID_SECURITY_DESCR);
  return edit_registration(name_, [&](Registration& r) -> ServiceError {
    r.security_descriptor = std::string(sddl);
    return 0;
  });
}

// Reads the file on each call, so changes made by other processes show. It takes no lock and
// relies on write_file_atomic replacing the file whole.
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

// Needs READ_CONTROL, not the right the other queries ask for. The text is empty until a
// descriptor has been set.
std::expected<std::string, ServiceError> Service::query_security_descriptor() const {
  if ((access_ & READ_CONTROL) == 0) return std::unexpected(ERROR_ACCESS_DENIED);
  auto r = read_registration(name_);
  if (!r) return std::unexpected(ERROR_SERVICE_DOES_NOT_EXIST);
  return r->security_descriptor;
}

// Removes the registration only: a running process is not stopped, and the folder, status and lock
// file stay. Deleting the lock file would let another process lock a new file of that name while
// this one still holds the old.
std::expected<void, ServiceError> Service::remove() {
  if ((access_ & DELETE) == 0) return std::unexpected(ERROR_ACCESS_DENIED);
  ServiceLock lock(name_);
  std::error_code ec;
  // fs::remove returns false both when it fails and when there was no file; only a failure sets
  // the error code, which picks the answer.
  if (!fs::remove(config_file(name_), ec)) return std::unexpected(ec ? ERROR_ACCESS_DENIED : ERROR_SERVICE_DOES_NOT_EXIST);
  return {};
}
}  // namespace hl::platform::services
