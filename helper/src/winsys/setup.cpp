/*
 * Installs the helper as a service and manages that service afterwards. setup() takes the steps in
 * a fixed order: make the folders, remove the old task, stop the old service, copy the program,
 * check the copy's digest, record the app's token, then register and start the service.
 * Registration and start come only after the digest matched. The service functions open their own
 * manager handle per call and report failures as text, which setup() logs before it returns a code
 * for the step that failed. apply_start_type() stands apart from this and sets the start type from
 * the configuration, remembering under a mutex what it last asked for.
 */
#include "winsys/setup.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/encoding.hpp"
#include "core/sha256_stream.hpp"
#include "main/log.hpp"
#include "main/settings.hpp"
#include "main/state.hpp"
#include "platform/command_line.hpp"
#include "platform/elevation.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"

namespace hl::helper {
namespace fs = std::filesystem;
namespace svc = platform::services;

namespace {

// Ten attempts with half a second after each failed one give up after about five seconds.
constexpr int kCopyAttempts = 10;
constexpr auto kCopyPause = std::chrono::milliseconds(500);
constexpr auto kStopPoll = std::chrono::milliseconds(250);
constexpr auto kStartPoll = std::chrono::milliseconds(10);
constexpr auto kStartReportWait = std::chrono::seconds(30);
constexpr std::size_t kDigestBlock = 262'144;
constexpr std::string_view kInstalledName = "harborlume-helper";

std::string failure(std::string_view step) { return std::string(step) + std::string(kWinapiFailure); }

std::mutex g_start_type_mutex;
// The starting value 2 equals neither wanted value, so the first apply_start_type() of a process
// does ask the service manager.
std::uint8_t g_start_type_applied = 2;  // guarded by g_start_type_mutex: 2 nothing yet, 0 demand, 1 auto

// Makes the digest passed in comparable with the computed one: " AB12 " becomes "ab12".
std::string lower_trimmed(std::string_view text) {
  std::string out(trim_unicode_space(text));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Hashes the file block by block, so its size does not matter for memory. Nothing is returned when
// the file cannot be opened or a read fails midway, and setup() treats that like a wrong digest.
std::optional<std::string> file_digest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Sha256Stream sha;
  std::vector<char> block(kDigestBlock);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The last, short read sets the fail state but still delivers bytes, so the count decides and
    // not the stream's state. A file of 300 000 bytes comes as 262 144 and then 37 856.
    const auto got = in.gcount();
    if (got > 0) sha.update(as_bytes(std::string_view(block.data(), static_cast<std::size_t>(got))));
  }
  if (in.bad()) return std::nullopt;
  return sha.final_hex();
}

// Copies through a temporary file renamed over the target, so that a program
// still running from the old file keeps it and the new file appears whole.
bool copy_program(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // The temporary file lies in the target's own folder, because a rename replaces in one step only
  // within one file system.
  const fs::path temp = to.parent_path() / (to.filename().string() + ".new");
  fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  // The mode (0755) is set before the rename, so the program does not appear under its final name
  // without it.
  fs::permissions(temp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec, ec);
  if (ec) return false;
  fs::rename(temp, to, ec);
  if (ec) {
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

// Stores the digest of the app's token, not the token itself. An empty argument leaves the stored
// tokens as they are, and an unusable one is only logged; neither stops the setup.
void record_token(std::string_view token_argument) {
  if (token_argument.empty()) return;
  const std::string_view token = trim_unicode_space(token_argument);
  if (!usable_ipc_token(token)) {
    write_helper_log("setup: the app's ipc token was unusable, it'll be asked to repair");
    return;
  }
  // Added to the digests already stored, so tokens recorded by earlier setups stay valid until
  // they are pushed out.
  auto digests = add_token_digest(load_ipc_tokens(), sha256_hex(as_bytes(token)));
  // First the record that setup happened: should the digest's write fail
  // after it, the helper lets nothing in rather than the shared token.
  if (!ipc_setup_recorded() &&
      !platform::write_file_atomic(ipc_setup_record_path(), std::string_view("per-install ipc tokens\n"),
                                   {.mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                            fs::perms::others_read}))
    write_helper_log("setup: couldn't record the setup beside the program");
  (void)make_state_dir();
  if (!write_state_file(ipc_tokens_path(), ipc_tokens_json(digests)))
    write_helper_log("setup: the app's ipc token was unusable, it'll be asked to repair");
}

// The program's folder and the one above it: each the owner's to write
// (0755) whatever the umask, and one left group-writable by an older version
// is tightened, so that no other account replaces the program the service
// manager starts.
bool make_install_dirs() {
  // The parent comes first, as the inner folder is made inside it; the first failure ends the
  // loop.
  for (const fs::path& dir : {install_dir().parent_path(), install_dir()})
    if (!platform::make_dirs_with_mode(dir, fs::perms(0755))) return false;
  return true;
}

}  // namespace

fs::path install_dir() {
  return platform::program_files_dir().value_or(fs::path("/opt")) / "Harborlume" / "Helper";
}

fs::path installed_program() { return install_dir() / kInstalledName; }

fs::path ipc_setup_record_path() { return install_dir() / "ipc-setup.done"; }

// Leans towards "recorded": the link itself is looked at and not its target, so a dangling link
// counts, and so does an error other than "not found".
bool ipc_setup_recorded() {
  std::error_code ec;
  return fs::symlink_status(ipc_setup_record_path(), ec).type() != fs::file_type::not_found;
}

// Quoted so that a path with spaces stays one argument when the service's command line is split.
std::string service_binary_path(const fs::path& program) { return platform::quote_command_line_argument(program.string()); }

// Accepts 32 to 128 characters, both ends included, out of ASCII letters, digits, "-" and "_". The
// ranges are spelled out so that the locale has no say.
bool usable_ipc_token(std::string_view token) {
  if (token.size() < 32 || token.size() > 128) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Keeps the four newest digests, oldest first and without duplicates. Adding b to [a, b, c, d]
// gives [a, c, d, b]; adding e to [a, b, c, d] drops a and gives [b, c, d, e].
std::vector<std::string> add_token_digest(std::vector<std::string> digests, const std::string& digest) {
  std::erase(digests, digest);
  digests.push_back(digest);
  if (digests.size() > 4) digests.erase(digests.begin(), digests.end() - 4);
  return digests;
}

std::expected<svc::ServiceManager, std::string> open_service_manager(std::uint32_t access) {
  auto m = svc::ServiceManager::open(access);
  if (!m) return std::unexpected(failure("service manager: "));
  return std::move(*m);
}

// Hands on the service manager's own error, unlike open_service_manager(), which turns it into
// text.
std::expected<svc::Service, svc::ServiceError> open_service(const svc::ServiceManager& manager, std::uint32_t access) {
  return manager.open_service(kServiceName, access);
}

// Updates the service when it can be opened and creates it otherwise, so a repeated setup ends
// with the current path and settings. Either way the start type goes back to on demand.
// Description and restart rules may fail without effect on the result; the restarts wait 5 s, 5 s
// and 30 s, and the failure count starts anew after 86 400 s, a day.
std::expected<void, std::string> install_service(const fs::path& program) {
  auto manager = open_service_manager(svc::SC_MANAGER_CONNECT | svc::SC_MANAGER_CREATE_SERVICE);
  if (!manager) return std::unexpected(manager.error());
  const std::string binary_path = service_binary_path(program);
  std::optional<svc::Service> service;
  if (auto existing = open_service(*manager, svc::SERVICE_ALL_ACCESS)) {
    auto changed = existing->change_config({.service_type = svc::SERVICE_WIN32_OWN_PROCESS,
                                            .start_type = svc::SERVICE_DEMAND_START,
                                            .error_control = svc::SERVICE_ERROR_NORMAL,
                                            .binary_path = binary_path,
                                            .display_name = std::string(kDisplayName)});
    if (!changed) return std::unexpected(failure("update service: "));
    service = std::move(*existing);
  } else {
    auto created = manager->create_service(kServiceName,
                                           {.service_type = svc::SERVICE_WIN32_OWN_PROCESS,
                                            .start_type = svc::SERVICE_DEMAND_START,
                                            .error_control = svc::SERVICE_ERROR_NORMAL,
                                            .binary_path = binary_path,
                                            .display_name = std::string(kDisplayName),
                                            .account = "LocalSystem"},
                                           svc::SERVICE_ALL_ACCESS);
    if (!created) return std::unexpected(failure("create service: "));
    service = std::move(*created);
  }
  (void)service->set_description(kDescription);
  (void)service->set_failure_actions({.reset_period_s = 86'400,
                                      .actions = {{svc::SC_ACTION_RESTART, 5'000},
                                                  {svc::SC_ACTION_RESTART, 5'000},
                                                  {svc::SC_ACTION_RESTART, 30'000}}});
  // Unlike the two calls before it, a failure here fails the installation, so no service with
  // other permissions is reported as installed.
  if (auto r = service->set_security_descriptor(kServiceSddl); !r)
    return std::unexpected("service permissions: " + std::to_string(r.error()));
  return {};
}

std::expected<void, std::string> start_service() {
  auto manager = open_service_manager(svc::SC_MANAGER_CONNECT);
  if (!manager) return std::unexpected(manager.error());
  auto service = open_service(*manager, svc::SERVICE_START | svc::SERVICE_QUERY_STATUS);
  if (!service) return std::unexpected(failure("open service: "));
  // A service that already runs is what the caller wants, so that error counts as success.
  if (auto r = service->start(); !r && r.error() != svc::ERROR_SERVICE_ALREADY_RUNNING)
    return std::unexpected(failure("start service: "));
  // The manager counts a service as started once its dispatcher serves; the
  // service says it runs a moment later. Only a guard bounds the wait.
  const auto until = std::chrono::steady_clock::now() + kStartReportWait;
  for (;;) {
    auto status = service->query_status();
    // Leaving the pending state in any direction ends the wait, as does a failed query. The start
    // request was already taken, so the result is success and does not prove that the service is
    // still running.
    if (!status || status->status.current_state != svc::SERVICE_START_PENDING) return {};
    if (std::chrono::steady_clock::now() > until) return {};
    std::this_thread::sleep_for(kStartPoll);
  }
}

// Asks the service to stop and polls until it reports that it has stopped. A service that cannot
// be opened counts as not installed, which is a success here. A failed query or a passed limit
// gives an error.
std::expected<void, std::string> stop_service_and_wait(std::chrono::seconds limit) {
  auto manager = open_service_manager(svc::SC_MANAGER_CONNECT);
  if (!manager) return std::unexpected(manager.error());
  auto service = open_service(*manager, svc::SERVICE_STOP | svc::SERVICE_QUERY_STATUS);
  if (!service) return {};  // not installed
  const auto start = std::chrono::steady_clock::now();
  bool stop_sent = false;
  for (;;) {
    auto status = service->query_status();
    if (!status) return std::unexpected(failure("query: "));
    if (status->status.current_state == svc::SERVICE_STOPPED) return {};
    // A service that has only just started may not take the stop yet: the
    // request counts as sent once the service manager has taken it.
    if (!stop_sent && status->status.current_state != svc::SERVICE_STOP_PENDING) {
      auto taken = service->control(svc::SERVICE_CONTROL_STOP);
      // Until the stop is taken it is sent again on each round. "Not active" also counts as sent,
      // and the loop goes on until the state reads stopped.
      stop_sent = taken || taken.error() == svc::ERROR_SERVICE_NOT_ACTIVE;
    }
    // Comes after the look at the state, so a service that stopped during the last pause still
    // counts as stopped.
    if (std::chrono::steady_clock::now() - start > limit) return std::unexpected(std::string("the old helper didn't stop in time"));
    std::this_thread::sleep_for(kStopPoll);
  }
}

fs::path legacy_task_file() { return svc::service_manager_dir() / "Tasks" / std::string(kServiceName); }

void remove_legacy_task() {
  std::error_code ec;
  // Looks at the entry itself without following a link, so a dangling link is removed too. Without
  // the file, schtasks is not run.
  if (!fs::exists(fs::symlink_status(legacy_task_file(), ec))) return;
  (void)run_schtasks({"/End", "/TN", std::string(kServiceName)});
  (void)run_schtasks({"/Delete", "/TN", std::string(kServiceName), "/F"});
  // On this host the task is its file: once it is deleted the task is gone,
  // whether or not a scheduler was there to be told, so that the next setup
  // or uninstall does not stop and delete it again.
  fs::remove(legacy_task_file(), ec);
}

// Runs schtasks and logs the call together with its output, shown as ["/End", "/TN", "name"]. An
// empty result can mean that the program could not be run or that it printed nothing; the log
// tells the two apart.
std::string run_schtasks(const std::vector<std::string>& args) {
  std::string shown = "[";
  for (std::size_t i = 0; i < args.size(); ++i) shown += (i ? ", \"" : "\"") + args[i] + "\"";
  shown += "]";
  auto run = platform::run_captured("schtasks", args);
  if (!run) {
    write_helper_log("$ schtasks " + shown + " ERR " + run.error());
    return {};
  }
  const std::string text = utf8_lossy(run->standard_output + run->standard_error);
  const std::string trimmed(trim_unicode_space(text));
  write_helper_log("$ schtasks " + shown + " -> " + trimmed);
  return trimmed;
}

void apply_start_type() {
  const auto config = HELPER_CONFIG.get();
  // Without a configuration the service is started on demand.
  const std::uint8_t wanted = config && config->auto_start ? 1 : 0;
  // Held through the calls to the service manager, so two callers cannot apply their values in one
  // order and remember them in the other.
  std::lock_guard lock(g_start_type_mutex);
  if (g_start_type_applied == wanted) return;
  std::string error;
  // Each step is tried only if the one before it worked, so at most one error is set. Names
  // declared in an earlier condition stay in scope in the later branches, which is why *manager
  // can be used there.
  if (auto manager = open_service_manager(svc::SC_MANAGER_CONNECT); !manager) {
    error = manager.error();
  } else if (auto service = open_service(*manager, svc::SERVICE_CHANGE_CONFIG); !service) {
    error = failure("open service: ");
  } else if (auto r = service->change_config({.start_type = wanted ? svc::SERVICE_AUTO_START : svc::SERVICE_DEMAND_START}); !r) {
    error = std::to_string(r.error());
  }
  if (error.empty()) {
    write_helper_log(std::string("start type -> ") + (wanted ? "auto" : "demand"));
  } else {
    write_helper_log("start type: " + error);
  }
  // Remembered after a failure as well, so the same value is not tried and logged again on later
  // calls; a changed auto_start is.
  g_start_type_applied = wanted;
}

void reset_start_type_applied_for_testing() {
  std::lock_guard lock(g_start_type_mutex);
  g_start_type_applied = 2;
}

// Finds the running program's path and passes it to the overload below. Missing elevation is only
// logged, and the later steps show whether the rights suffice.
int setup(std::string_view expected_digest, std::string_view ipc_token) {
  if (!platform::process_is_elevated()) write_helper_log("setup: token doesn't look elevated, trying anyway");
  const std::string running = platform::current_executable_path();
  if (running.empty()) return kSetupCopyFailed;
  return setup(expected_digest, ipc_token, running);
}

int setup(std::string_view expected_digest, std::string_view ipc_token, const fs::path& running_path) {
  const std::string running = running_path.string();
  // Nothing is installed unchecked: without the digest of the app's build
  // there is nothing to check the copy against.
  const std::string expected = lower_trimmed(expected_digest);
  if (expected.empty()) {
    write_helper_log("setup: no expected digest from the app, nothing installed");
    return kSetupDigestMismatch;
  }
  const fs::path target = installed_program();
  write_helper_log("setup " + std::string(kHelperVersion) + ": " + running + " -> " + target.string());
  std::error_code ec;
  if (!make_install_dirs() || !fs::is_directory(install_dir(), ec)) {
    write_helper_log("setup: couldn't make the Program Files folder");
    return kSetupCopyFailed;
  }
  // The old task and the old service go first, so that the old helper is not left working beside
  // the new one. A failed stop is only logged, since the copy is renamed into place and does not
  // need the old program to have ended.
  remove_legacy_task();
  if (auto r = stop_service_and_wait(std::chrono::seconds(20)); !r) write_helper_log("setup: " + r.error());

  // Setup may be started from the installed program itself; then there is nothing to copy. The
  // existence check comes first because equivalent() reports an error for a missing file.
  const bool same_file = fs::exists(target, ec) && fs::equivalent(running, target, ec);
  if (!same_file) {
    bool copied = false;
    for (int attempt = 0; attempt < kCopyAttempts && !copied; ++attempt) {
      copied = copy_program(running, target);
      if (!copied) std::this_thread::sleep_for(kCopyPause);
    }
    if (!copied) {
      write_helper_log("setup: copy into Program Files failed");
      return kSetupCopyFailed;
    }
  }

  // The digest is taken from the installed file and not from the source, so it covers the bytes
  // the service will run, also when the copy was skipped.
  const auto actual = file_digest(target);
  if (!actual || *actual != expected) {
    write_helper_log("setup: the copy doesn't match the app's build, removed it");
    // Removed so that a file which failed the check does not stay where the service's program
    // belongs.
    fs::remove(target, ec);
    return kSetupDigestMismatch;
  }

  // Skipped when the old state folder is a reparse point, so that nothing is deleted in a place it
  // leads to.
  if (!is_reparse_point(legacy_state_dir())) fs::remove(legacy_state_dir() / kInstalledName, ec);
  // Done before the service starts, so that the new helper can find the app's digest from the
  // beginning.
  record_token(ipc_token);

  if (auto r = install_service(target); !r) {
    write_helper_log("setup: " + r.error());
    return kSetupServiceNotRegistered;
  }
  // The service is registered by now and stays so if the start fails; the separate code lets the
  // caller tell the two cases apart.
  if (auto r = start_service(); !r) {
    write_helper_log("setup: " + r.error());
    return kSetupServiceNotStarted;
  }
  write_helper_log("setup: done");
  return kSetupDone;
}

}  // namespace hl::helper
