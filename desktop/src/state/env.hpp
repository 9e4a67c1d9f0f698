#pragma once

// Named settings: the process environment, then ".env.local", then ".env",
// else a default fixed at build time. An empty value counts as unset and gives
// the default. The environment and both files are read once, the first time a
// setting is looked up (start-up does that early), into a table that never
// changes afterwards; the process environment itself is never written.
//
// Each dotenv file is looked for in the working folder and then in each parent
// folder, nearest first, as far as the folders are the user's own (owned by
// the user, writable by nobody else); the first file of that name found is
// used when it is the user's own too. Lines are KEY=VALUE, with optional
// "export ", "#" comments and single or double quotes. A file with a line that
// is none of these is ignored as a whole. A file that is found but not used
// (another account's, one others may change, one beyond a folder that is not
// the user's own, one that does not read as settings) gets one line on the
// standard error that names it and says why.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace hl {

class SettingsTable {
 public:
  using Vars = std::map<std::string, std::string, std::less<>>;

  // Reads the dotenv files found from start_dir upwards, over the given
  // environment (name -> value).
  static SettingsTable load(const std::filesystem::path& start_dir, Vars environment);

  // The value of `name`: from the first source that has it; when that value is
  // empty or not valid UTF-8, or no source has it, `baked`.
  std::string lookup(std::string_view name, std::string_view baked) const;

  // The same from the process environment alone, never from a dotenv file:
  // for settings a file lying in some parent folder must not be able to
  // change (the update key).
  std::string lookup_environment(std::string_view name, std::string_view baked) const;

  // Where the two files were found, for the start-up line (none: not found).
  const std::optional<std::filesystem::path>& env_local_file() const { return env_local_file_; }
  const std::optional<std::filesystem::path>& env_file() const { return env_file_; }

 private:
  Vars environment_;
  Vars env_local_;
  Vars env_;
  std::optional<std::filesystem::path> env_local_file_;
  std::optional<std::filesystem::path> env_file_;
};

// Reads KEY=VALUE lines; none when a line is malformed.
std::optional<SettingsTable::Vars> parse_dotenv(std::string_view text);

// The nearest file of that name in start_dir or one of its parents, looking
// no further than the first folder that is not the user's own.
std::optional<std::filesystem::path> find_upwards(const std::filesystem::path& start_dir, std::string_view name);

// The process-wide table (loaded on first use from the working folder and the
// process environment).
const SettingsTable& settings_table();

// Looks `name` up in the process-wide table.
std::string env_or_baked(std::string_view name, std::string_view baked);

// Looks `name` up in the process environment alone (see lookup_environment).
std::string environment_or_baked(std::string_view name, std::string_view baked);

// The build-time defaults of the two backend settings.
std::string_view baked_supabase_url();
std::string_view baked_supabase_publishable_key();

// The backend's base URL (VITE_SUPABASE_URL, no trailing slash) and its
// publishable key (VITE_SUPABASE_PUBLISHABLE_DEFAULT_KEY). Each prints its
// "❌ … not set" line to standard error when it comes out empty.
std::string supabase_url();
std::string supabase_publishable_key();

}  // namespace hl
