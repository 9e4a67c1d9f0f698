/*
 * Works out the user's and the system's folders from the environment on every call; nothing is
 * cached, so a changed variable shows in the next call. A usable variable wins, then comes a path
 * under HOME or a fixed one. Lookups that end at HOME give nullopt when it is unset, empty or
 * relative, while those with a fixed fallback always answer. No folder is created or checked for
 * existence.
 */
#include "platform/folders.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace hl::platform {
namespace fs = std::filesystem;

namespace {

// A folder named by an environment variable counts only when it is set,
// non-empty and absolute (the base-directory rules ignore relative values).
std::optional<fs::path> env_dir(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<fs::path> under_home(std::string_view rel) {
  auto home = profile_dir();
  if (!home) return std::nullopt;
  return *home / rel;
}

// The XDG_DOWNLOAD_DIR entry of user-dirs.dirs: "$HOME/…" or an absolute path,
// in double quotes.
std::optional<fs::path> download_dir_from_user_dirs() {
  auto config = roaming_app_data_dir();
  if (!config) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs");
  if (!in) return std::nullopt;
  constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
  std::string line;
  while (std::getline(in, line)) {
    std::string_view v(line);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    // A commented-out entry starts with '#', so it fails this test and is skipped like any other
    // key.
    if (!v.starts_with(key)) continue;
    v.remove_prefix(key.size());
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    // The first matching line decides: a malformed value ends the search, and downloads_dir goes
    // on to its own fallback.
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::nullopt;
    v = v.substr(1, v.size() - 2);
    if (v == "$HOME") return profile_dir();
    if (v.starts_with("$HOME/")) {
      auto home = profile_dir();
      if (!home) return std::nullopt;
      // Dropping the six characters of "$HOME/" leaves a relative rest, so "$HOME/Fetched" with
      // HOME=/h gives /h/Fetched.
      return *home / v.substr(6);
    }
    fs::path p(v);
    if (p.is_absolute()) return p;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> profile_dir() { return env_dir("HOME"); }

std::optional<fs::path> roaming_app_data_dir() {
  if (auto p = env_dir("XDG_CONFIG_HOME")) return p;
  return under_home(".config");
}

std::optional<fs::path> local_app_data_dir() {
  if (auto p = env_dir("XDG_DATA_HOME")) return p;
  return under_home(".local/share");
}

std::optional<fs::path> user_temp_dir() {
  if (auto p = env_dir("XDG_CACHE_HOME")) return p;
  return under_home(".cache");
}

std::optional<fs::path> temp_dir() {
  if (auto p = env_dir("TMPDIR")) return p;
  return fs::path("/tmp");
}

std::optional<fs::path> downloads_dir() {
  if (auto p = env_dir("XDG_DOWNLOAD_DIR")) return p;
  if (auto p = download_dir_from_user_dirs()) return p;
  return under_home("Downloads");
}

std::optional<fs::path> program_data_dir() {
  if (auto p = env_dir("HL_PROGRAMDATA")) return p;
  return fs::path("/var/lib");
}

std::optional<fs::path> program_files_dir() {
  if (auto p = env_dir("HL_PROGRAMFILES")) return p;
  return fs::path("/opt");
}

fs::path harborlume_data_dir() {
  // Without a configuration folder the result is relative, "./Harborlume", and so depends on the
  // working directory.
  return roaming_app_data_dir().value_or(fs::path(".")) / "Harborlume";
}

}  // namespace hl::platform
