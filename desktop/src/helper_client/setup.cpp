#include "helper_client/setup.hpp"

#include <array>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/app_state.hpp"
#include "core/encoding.hpp"
#include "core/sha256_stream.hpp"
#include "helper_client/ipc_client.hpp"
#include "helper_client/service_control.hpp"
#include "helper_client/sync.hpp"
#include "ipc_token/ipc_token.hpp"
#include "platform/command_line.hpp"
#include "platform/folders.hpp"
#include "platform/system.hpp"
#include "state/env.hpp"

#include "expected_helper_sha256.hpp"
#ifndef HL_PUBLIC_SITE
#define HL_PUBLIC_SITE "harborlume.app"
#endif

namespace hl::helper_client {
namespace fs = std::filesystem;
using Kind = platform::ElevatedOutcome::Kind;

namespace {

constexpr std::size_t kDigestBlock = 262'144;
constexpr int kCurrentTries = 10;
constexpr auto kCurrentPause = std::chrono::seconds(2);
constexpr std::size_t kLogTailLines = 20;

std::string reinstall_sentence() { return std::string("Reinstall Harborlume from ") + HL_PUBLIC_SITE + "."; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The last lines of a text file, split at line feeds (a carriage return before
// one dropped), joined by line feeds; empty when it cannot be read as text.
std::string log_tail_of(const fs::path& path, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  if (!is_valid_utf8(text)) return {};
  return last_lines(text, count);
}

}  // namespace

std::string_view expected_helper_sha256() { return HL_EXPECTED_HELPER_SHA256; }

fs::path helper_data_dir() { return platform::program_data_dir().value_or(fs::path("/var/lib")) / "Harborlume"; }

fs::path installed_helper_path() {
  return platform::program_files_dir().value_or(fs::path("/opt")) / "Harborlume" / "Helper" / std::string(kHelperFileName);
}

std::optional<std::string> file_sha256_hex(platform::HeldFile& file) {
  Sha256Stream sha;
  std::vector<std::uint8_t> block(kDigestBlock);
  for (;;) {
    auto n = file.read(block);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    sha.update(ByteView(block.data(), *n));
  }
  return sha.final_hex();
}

std::optional<std::string> setup_outcome_text(const platform::ElevatedOutcome& outcome) {
  switch (outcome.kind) {
    case Kind::exited:
      switch (outcome.exit_code) {
        case 0: return std::nullopt;
        case 3: return "Couldn't copy the helper into Program Files. Press Repair to try again.";
        case 4: return "The helper copy didn't match this version, so it wasn't installed. " + reinstall_sentence();
        case 5:
        case 6: return "Windows wouldn't register or start the helper service. Press Repair to try again.";
        default:
          return "Something stopped the helper setup (code " + std::to_string(outcome.exit_code) +
                 "). If your antivirus blocked it, allow Harborlume there and press Repair.";
      }
    case Kind::cancelled:
      return "The Windows admin prompt was declined, so the helper wasn't updated. Press Repair to try again.";
    case Kind::timed_out: return "The helper setup didn't finish within 3 minutes. Press Repair to try again.";
    case Kind::blocked:
      return "Your antivirus is holding harborlume-helper.exe (Avast sends new files to its Threat Labs for a check). "
             "Restore it from the antivirus quarantine, add Harborlume's folder to its exceptions, then press Repair.";
    case Kind::failed: return "Couldn't start the helper setup: " + outcome.error;
  }
  return "Couldn't start the helper setup: " + outcome.error;
}

std::expected<void, std::string> run_helper_setup(const std::optional<fs::path>& helper_program,
                                                  std::string_view expected_digest) {
  fs::path helper;
  if (helper_program) {
    helper = *helper_program;
  } else {
    const std::string self = platform::current_executable_path();
    if (self.empty()) return std::unexpected(std::string("No such file or directory (os error 2)"));
    const fs::path dir = fs::path(self).parent_path();
    if (dir.empty()) return std::unexpected(std::string("no exe dir"));
    helper = dir / std::string(kHelperFileName);
  }
  const std::string expected = lower(expected_digest);
  // Held open from the check to the end of the run: the file that runs is the
  // file whose digest was compared.
  auto file = platform::HeldFile::open(helper);
  if (!file) return std::unexpected("The helper is missing from Harborlume's folder. " + reinstall_sentence());
  // A build without the digest cannot check the file, so it starts nothing.
  const auto actual = expected.empty() ? std::nullopt : file_sha256_hex(*file);
  if (!actual || *actual != expected)
    return std::unexpected("The helper in Harborlume's folder doesn't match this version. " + reinstall_sentence());
  // The token reaches the installer on its standard input ("-"), never on its
  // command line, where every local process could read it.
  const std::string token = helper_ipc_token();
  const auto outcome = run_elevated(file->exec_path(), "--setup " + expected + " -", kSetupTimeout, token + "\n");
  { platform::HeldFile released = std::move(*file); }  // once the run has ended or timed out
  reset_helper_client_cache();
  if (auto text = setup_outcome_text(outcome)) return std::unexpected(*text);
  return {};
}

nlohmann::ordered_json helper_install_status() {
  const auto state = helper_service_running();
  const bool installed = state.has_value();
  const bool running = state == kServiceRunning;
  std::error_code ec;
  const fs::path program = fs::exists(installed_helper_path(), ec) ? installed_helper_path()
                                                                    : helper_data_dir() / std::string(kHelperFileName);
  const auto diag = helper_diag();
  std::string version;
  bool config_present = false;
  std::string log_tail;
  if (diag && diag->is_object()) {
    if (auto v = diag->find("version"); v != diag->end() && v->is_string()) {
      version = v->get<std::string>();
    } else {
      version = file_version_string(program.string()).value_or("");
    }
    if (auto c = diag->find("config"); c != diag->end() && c->is_boolean()) config_present = c->get<bool>();
    if (auto l = diag->find("log"); l != diag->end() && l->is_string()) log_tail = l->get<std::string>();
  } else {
    version = file_version_string(program.string()).value_or("");
    config_present = fs::exists(helper_data_dir() / "helper.json", ec);
    log_tail = log_tail_of(helper_data_dir() / "helper.log", kLogTailLines);
  }
  // Asked after the diagnosis, whose capability check fills the cache this
  // reads: a power command sent now is handed to the helper exactly when
  // this is true.
  const bool commands_ready = helper_takes_commands();
  return nlohmann::ordered_json{{"commands_ready", commands_ready}, {"config_present", config_present},
                                {"ipc_denied", helper_token_denied()}, {"log_tail", log_tail},
                                {"process_running", running},          {"service_installed", installed},
                                {"version", version}};
}

bool helper_is_current() {
  std::optional<nlohmann::json> diag;
  for (int attempt = 0; attempt < kCurrentTries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kCurrentPause);
    if (helper_service_running() != kServiceRunning) continue;
    diag = helper_diag();
    if (diag) break;
  }
  if (!diag) return false;
  if (diag->is_object())
    if (auto v = diag->find("version"); v != diag->end() && v->is_string()) return v->get<std::string>() == kExpectedHelperVersion;
  auto file = platform::HeldFile::open(installed_helper_path());
  if (!file) return false;
  auto digest = file_sha256_hex(*file);
  return digest && *digest == lower(expected_helper_sha256());
}

nlohmann::json helper_config_for(const AppState& state, const std::string& user_id) {
  std::string device_name = platform::computer_name().value_or("Desktop");
  if (device_name.empty()) device_name = "Desktop";
  const bool auto_start = state.settings ? state.settings->get().auto_start : false;
  // nlohmann::json writes its keys in ascending order: auto_start, device_name,
  // pc_uuid, supabase_url, user_id.
  return nlohmann::json{{"auto_start", auto_start},
                        {"device_name", device_name},
                        {"pc_uuid", this_pc_uuid()},
                        {"supabase_url", supabase_url()},
                        {"user_id", user_id}};
}

std::expected<void, std::string> write_helper_config(const AppState& state, const std::string& user_id) {
  const auto config = helper_config_for(state, user_id);
  set_helper_sync_pc(this_pc_uuid());
  return deliver_helper_config(config);
}

std::expected<void, std::string> forget_helper_config() { return withdraw_helper_config(); }

}  // namespace hl::helper_client
