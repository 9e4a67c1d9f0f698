#include "state/env.hpp"

#include <cstdlib>
#include <expected>
#include <mutex>
#include <system_error>

#include "core/encoding.hpp"
#include "logging/console.hpp"
#include "platform/ownership.hpp"

extern char** environ;

#ifndef HL_BAKED_SUPABASE_URL
#define HL_BAKED_SUPABASE_URL ""
#endif
#ifndef HL_BAKED_SUPABASE_PUBLISHABLE_KEY
#define HL_BAKED_SUPABASE_PUBLISHABLE_KEY ""
#endif

namespace hl {
namespace fs = std::filesystem;

namespace {

bool valid_key(std::string_view k) {
  if (k.empty()) return false;
  for (std::size_t i = 0; i < k.size(); ++i) {
    char c = k[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (i > 0 && c >= '0' && c <= '9') ||
              (i > 0 && c == '.');
    if (!ok) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The value part of one line; none when a quote is left open or text follows it.
std::optional<std::string> parse_value(std::string_view v) {
  v = trim(v);
  if (v.empty()) return std::string();
  char q = v.front();
  if (q == '"' || q == '\'') {
    std::string out;
    std::size_t i = 1;
    for (; i < v.size(); ++i) {
      char c = v[i];
      if (c == q) break;
      if (q == '"' && c == '\\' && i + 1 < v.size()) {
        char n = v[++i];
        out.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n);
      } else {
        out.push_back(c);
      }
    }
    if (i >= v.size()) return std::nullopt;  // no closing quote
    std::string_view rest = trim(v.substr(i + 1));
    if (!rest.empty() && rest.front() != '#') return std::nullopt;
    return out;
  }
  // Unquoted: an inline comment starts at " #".
  if (auto hash = v.find(" #"); hash != std::string_view::npos) v = trim(v.substr(0, hash));
  return std::string(v);
}

// The settings of one dotenv file; the error is the sentence that says why
// the file is not used.
std::expected<SettingsTable::Vars, std::string> read_dotenv(const fs::path& p) {
  // Only a file of the user's own: one that another account wrote could point
  // the program, and the user's tokens, at a server of its choosing.
  auto text = platform::read_own_file(p);
  if (!text) return std::unexpected(text.error());
  auto vars = parse_dotenv(*text);
  if (!vars) return std::unexpected("The file " + p.string() + " has a line that is not NAME=value.");
  return *vars;
}

// Where the search for one dotenv file ends: the nearest file of that name
// from `start_dir` up to the root, and the first folder on the way to it that
// is not the user's own, if there is one (then the file is not used).
struct DotenvPlace {
  fs::path file;
  std::optional<fs::path> foreign_folder;
};

std::optional<DotenvPlace> find_dotenv(const fs::path& start_dir, std::string_view name) {
  std::error_code ec;
  fs::path dir = fs::absolute(start_dir, ec).lexically_normal();
  if (ec) return std::nullopt;
  if (dir.has_relative_path() && !dir.has_filename()) dir = dir.parent_path();  // "/a/b/" -> "/a/b"
  std::optional<fs::path> foreign;
  for (;;) {
    // The search ends at the first folder that is not the user's own (a
    // shared or world-writable parent, another account's folder, /home): what
    // lies there or above could have been put there by someone else. Past it
    // a file is only looked for, to say that it is not used.
    if (!foreign && !platform::is_own_folder(dir)) foreign = dir;
    fs::path candidate = dir / name;
    if (fs::exists(fs::symlink_status(candidate, ec))) return DotenvPlace{candidate, foreign};
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

// Loads one dotenv file into `vars` and `file`; a file found but not used
// gets one line that names it and says why.
void load_dotenv(const fs::path& start_dir, std::string_view name, SettingsTable::Vars& vars,
                 std::optional<fs::path>& file) {
  auto place = find_dotenv(start_dir, name);
  if (!place) return;
  if (place->foreign_folder) {
    say_warn("The file " + place->file.string() + " is not used: the folder " + place->foreign_folder->string() +
             " on the way to it is not yours alone.");
    return;
  }
  auto read = read_dotenv(place->file);
  if (!read) {
    say_warn(read.error() + " Its settings are not used.");
    return;
  }
  vars = std::move(*read);
  file = place->file;
}

SettingsTable::Vars process_environment() {
  SettingsTable::Vars vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return vars;
}

}  // namespace

std::optional<SettingsTable::Vars> parse_dotenv(std::string_view text) {
  SettingsTable::Vars vars;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = trim(line.substr(7));
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = trim(line.substr(0, eq));
    if (!valid_key(key)) return std::nullopt;
    auto value = parse_value(line.substr(eq + 1));
    if (!value) return std::nullopt;
    vars.insert_or_assign(std::string(key), std::move(*value));
  }
  return vars;
}

std::optional<fs::path> find_upwards(const fs::path& start_dir, std::string_view name) {
  auto place = find_dotenv(start_dir, name);
  if (!place || place->foreign_folder) return std::nullopt;
  return place->file;
}

SettingsTable SettingsTable::load(const fs::path& start_dir, Vars environment) {
  SettingsTable t;
  t.environment_ = std::move(environment);
  load_dotenv(start_dir, ".env.local", t.env_local_, t.env_local_file_);
  load_dotenv(start_dir, ".env", t.env_, t.env_file_);
  return t;
}

std::string SettingsTable::lookup(std::string_view name, std::string_view baked) const {
  for (const Vars* source : {&environment_, &env_local_, &env_}) {
    auto it = source->find(name);
    if (it == source->end()) continue;
    // The first source that names the setting decides, as loading a dotenv file
    // never replaces a variable already present.
    if (it->second.empty() || !is_valid_utf8(it->second)) return std::string(baked);
    return it->second;
  }
  return std::string(baked);
}

std::string SettingsTable::lookup_environment(std::string_view name, std::string_view baked) const {
  auto it = environment_.find(name);
  if (it == environment_.end() || it->second.empty() || !is_valid_utf8(it->second)) return std::string(baked);
  return it->second;
}

const SettingsTable& settings_table() {
  static const SettingsTable table = [] {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return SettingsTable::load(ec ? fs::path(".") : cwd, process_environment());
  }();
  return table;
}

std::string env_or_baked(std::string_view name, std::string_view baked) {
  return settings_table().lookup(name, baked);
}

std::string environment_or_baked(std::string_view name, std::string_view baked) {
  return settings_table().lookup_environment(name, baked);
}

std::string_view baked_supabase_url() { return HL_BAKED_SUPABASE_URL; }
std::string_view baked_supabase_publishable_key() { return HL_BAKED_SUPABASE_PUBLISHABLE_KEY; }

std::string supabase_url() {
  std::string url = env_or_baked("VITE_SUPABASE_URL", baked_supabase_url());
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) say_fail("VITE_SUPABASE_URL not set (no .env.local override and nothing baked at build)");
  return url;
}

std::string supabase_publishable_key() {
  std::string key = env_or_baked("VITE_SUPABASE_PUBLISHABLE_DEFAULT_KEY", baked_supabase_publishable_key());
  if (key.empty()) say_fail("VITE_SUPABASE_PUBLISHABLE_DEFAULT_KEY not set");
  return key;
}

}  // namespace hl
