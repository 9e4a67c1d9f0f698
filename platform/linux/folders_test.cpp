/*
 * Checks the folder lookups against environments built for each case. Env swaps the process's
 * variables for a case's own and puts the old ones back when it leaves scope, so cases do not
 * affect each other. One test covers variables and their fallbacks; the other writes a real
 * user-dirs.dirs and reads it through downloads_dir.
 */
#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace hl::platform {
namespace {
namespace fs = std::filesystem;

// A variable has to be listed here to be cleared and restored: one given to Env but missing here
// would stay set after the test.
const char* const kVars[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "TMPDIR", "XDG_DOWNLOAD_DIR",
                             "HL_PROGRAMDATA"};

// Sets exactly the given variables (the others unset) and restores all on exit.
class Env {
 public:
  explicit Env(const std::map<std::string, std::string>& vars) {
    for (const char* name : kVars) {
      // The value is copied into saved_ before unsetenv, which may invalidate the pointer getenv
      // returned.
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~Env() {
    // Clearing first leaves a variable that was unset before the case unset again, since saved_
    // has no entry for it.
    for (const char* name : kVars) ::unsetenv(name);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

using Opt = std::optional<fs::path>;

struct Case {
  const char* name;
  std::map<std::string, std::string> env;
  // nullopt here means the lookup must find no folder, as when HOME is missing or relative.
  Opt roaming, local, temp, downloads, profile, program_data;
  fs::path data_dir;
};

TEST(Folders, ResolveFromEnvironment) {
  const Case cases[] = {
      {"home only", {{"HOME", "/h"}},
       fs::path("/h/.config"), fs::path("/h/.local/share"), fs::path("/tmp"), fs::path("/h/Downloads"),
       fs::path("/h"), fs::path("/var/lib"), "/h/.config/Harborlume"},
      {"xdg set", {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}, {"TMPDIR", "/t"},
                   {"XDG_DOWNLOAD_DIR", "/dl"}, {"HL_PROGRAMDATA", "/pd"}},
       fs::path("/c"), fs::path("/d"), fs::path("/t"), fs::path("/dl"), fs::path("/h"), fs::path("/pd"),
       "/c/Harborlume"},
      {"relative and empty values ignored", {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "rel"}, {"XDG_DATA_HOME", ""},
                                             {"TMPDIR", "t"}, {"HL_PROGRAMDATA", ""}},
       fs::path("/h/.config"), fs::path("/h/.local/share"), fs::path("/tmp"), fs::path("/h/Downloads"),
       fs::path("/h"), fs::path("/var/lib"), "/h/.config/Harborlume"},
      {"nothing set", {},
       std::nullopt, std::nullopt, fs::path("/tmp"), std::nullopt, std::nullopt, fs::path("/var/lib"),
       "./Harborlume"},
      {"relative home", {{"HOME", "h"}},
       std::nullopt, std::nullopt, fs::path("/tmp"), std::nullopt, std::nullopt, fs::path("/var/lib"),
       "./Harborlume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop so that its destructor restores the environment before the next case
    // saves it.
    Env env(c.env);
    EXPECT_EQ(roaming_app_data_dir(), c.roaming);
    EXPECT_EQ(local_app_data_dir(), c.local);
    EXPECT_EQ(temp_dir(), c.temp);
    EXPECT_EQ(downloads_dir(), c.downloads);
    EXPECT_EQ(profile_dir(), c.profile);
    EXPECT_EQ(program_data_dir(), c.program_data);
    EXPECT_EQ(harborlume_data_dir(), c.data_dir);
  }
}

TEST(Folders, DownloadsFromUserDirsFile) {
  // The real HOME is read before Env replaces it with /h, because the test needs a folder it can
  // write to.
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  fs::path config = fs::path(home) / "folders-test-config";
  fs::create_directories(config);
  struct Row {
    const char* line;
    Opt expected;
  } rows[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"", fs::path("/h/Fetched")},
      {"  XDG_DOWNLOAD_DIR=\"/srv/dl\"  ", fs::path("/srv/dl")},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", fs::path("/h")},
      {"# XDG_DOWNLOAD_DIR=\"/commented\"", fs::path("/h/Downloads")},
      {"XDG_DOWNLOAD_DIR=\"relative\"", fs::path("/h/Downloads")},
      {"XDG_DOWNLOAD_DIR=/unquoted", fs::path("/h/Downloads")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    {
      // The inner scope closes the stream, so the text is on file before downloads_dir reads it;
      // each row overwrites the last.
      std::ofstream out(config / "user-dirs.dirs");
      // The desktop entry comes first to show that the search passes over other keys.
      out << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n" << row.line << "\n";
    }
    // XDG_DOWNLOAD_DIR stays unset here, or it would win before the file is looked at.
    Env env({{"HOME", "/h"}, {"XDG_CONFIG_HOME", config.string()}});
    EXPECT_EQ(downloads_dir(), row.expected);
  }
}

}  // namespace
}  // namespace hl::platform
