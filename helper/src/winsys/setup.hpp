#pragma once

// The helper's side of the service manager: installing itself (the elevated
// --setup the desktop program runs, and --install/--uninstall by hand),
// starting and stopping its service, and keeping the service's start type in
// step with the configuration.
//
// A failed service-manager call shows as "IO error in winapi call" after a
// prefix that names the step ("service manager: ", "open service: ", ...).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_manager.hpp"

namespace hl::helper {

inline constexpr std::string_view kWinapiFailure = "IO error in winapi call";
inline constexpr std::string_view kDisplayName = "Harborlume Helper";
inline constexpr std::string_view kDescription =
    "Keeps Harborlume connected and notifies your phone about this PC (online, lock, sleep, shutdown) even when the app is closed.";
inline constexpr std::string_view kServiceSddl =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWRPWPLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)";

// Exit codes of --setup.
inline constexpr int kSetupDone = 0;
inline constexpr int kSetupCopyFailed = 3;
inline constexpr int kSetupDigestMismatch = 4;
inline constexpr int kSetupServiceNotRegistered = 5;
inline constexpr int kSetupServiceNotStarted = 6;

// <program files>/Harborlume/Helper and the installed program in it.
std::filesystem::path install_dir();
std::filesystem::path installed_program();

// The record that a setup has given the helper a per-install token, kept in
// the program folder beside the installed program, away from ipc.tokens: the
// loss of the state folder or of ipc.tokens alone leaves it, so a helper that
// was set up never takes the shared token again. Only setup writes it, and
// nothing removes it (an uninstall leaves ipc.tokens as well).
std::filesystem::path ipc_setup_record_path();
// Something is at that path (a link counts: nothing there is taken lightly).
bool ipc_setup_recorded();

// The binary path of the registration: the program's full path, quoted when
// it holds a blank, tab, vertical tab, line feed or double quote.
std::string service_binary_path(const std::filesystem::path& program);

// A per-install token is usable when it is 32 to 128 bytes of ASCII letters,
// digits, "-" and "_" (after trimming).
bool usable_ipc_token(std::string_view token);
// The list with the digest once, last, and at most the 4 newest entries.
std::vector<std::string> add_token_digest(std::vector<std::string> digests, const std::string& digest);

std::expected<platform::services::ServiceManager, std::string> open_service_manager(std::uint32_t access);
std::expected<platform::services::Service, platform::services::ServiceError> open_service(
    const platform::services::ServiceManager& manager, std::uint32_t access);

std::expected<void, std::string> install_service(const std::filesystem::path& program);
// Starts the service and returns once it has said how its start went (it
// runs, or it stopped again): a caller that asks right after sees no start
// still pending.
std::expected<void, std::string> start_service();
// Success when the service is stopped or not installed.
std::expected<void, std::string> stop_service_and_wait(std::chrono::seconds limit);

// The task file of the scheduled task older helpers ran as, and its removal
// (the scheduler is told to end and delete it, and the file goes).
std::filesystem::path legacy_task_file();
void remove_legacy_task();
// Runs the system's schtasks and logs "$ schtasks [...] -> <output>".
std::string run_schtasks(const std::vector<std::string>& args);

// The service's start type follows the configuration's auto_start (once per
// change of the wanted value).
void apply_start_type();
void reset_start_type_applied_for_testing();

// The elevated installer: copy into the install folder, check the digest,
// record the token's digest, register and start the service. Returns the exit code.
int setup(std::string_view expected_digest, std::string_view ipc_token);
// The same for a given program file in place of the running one (tests).
int setup(std::string_view expected_digest, std::string_view ipc_token, const std::filesystem::path& running);

}  // namespace hl::helper
