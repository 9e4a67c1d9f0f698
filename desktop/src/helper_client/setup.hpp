#pragma once

// The window's helper commands: install or repair the helper (an elevated run
// of its installer mode), tell whether the running helper is this build's,
// report its state, and give it the account's configuration or take it away.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/app_state.hpp"
#include "platform/elevation.hpp"
#include "platform/held_file.hpp"

namespace hl::helper_client {

inline constexpr std::string_view kExpectedHelperVersion = "0.2.7";
inline constexpr std::string_view kHelperFileName = "harborlume-helper";
inline constexpr auto kSetupTimeout = std::chrono::seconds(180);

// The SHA-256 of the helper build that ships with this desktop build (lower
// case), produced by the build from the helper program.
std::string_view expected_helper_sha256();

// <program data>/Harborlume: the fallback helper.json, and helper.json and
// helper.log of helpers that do not answer "diag". Not created here.
std::filesystem::path helper_data_dir();
// <program files>/Harborlume/Helper/harborlume-helper.
std::filesystem::path installed_helper_path();

// The digest of what is left of the file (256 KiB reads), or none.
std::optional<std::string> file_sha256_hex(platform::HeldFile& file);

// The window's sentence for the elevated run's outcome; none for success.
std::optional<std::string> setup_outcome_text(const platform::ElevatedOutcome& outcome);

// setup_helper: checks the helper beside this program, runs its installer
// mode elevated (the token on its standard input) and resets the client's
// caches. `helper_program` names another helper file (tests).
std::expected<void, std::string> run_helper_setup(const std::optional<std::filesystem::path>& helper_program = std::nullopt,
                                                  std::string_view expected_digest = expected_helper_sha256());

// helper_status's object; beside the keys the page reads, "commands_ready":
// the helper takes the phone's power commands now (helper_takes_commands).
nlohmann::ordered_json helper_install_status();
// helper_current: up to 10 tries 2 s apart.
bool helper_is_current();

// write_helper_config's object for the account, and the command's steps.
nlohmann::json helper_config_for(const AppState& state, const std::string& user_id);
std::expected<void, std::string> write_helper_config(const AppState& state, const std::string& user_id);
std::expected<void, std::string> forget_helper_config();

}  // namespace hl::helper_client
