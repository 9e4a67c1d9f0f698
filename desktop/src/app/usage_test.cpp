/*
 * Checks that help is recognised only as a whole argument at any position, and that chosen names
 * each begin a row of the text.
 */
#include "app/usage.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hl::app {
namespace {

TEST(Usage, AskedForByEitherSpellingAnywhere) {
  struct Case {
    std::vector<std::string> args;
    bool wanted;
  };
  const Case cases[] = {
      {{"--help"}, true},
      {{"-h"}, true},
      {{"/tmp/a file", "--help"}, true},
      {{}, false},
      {{"--autostart"}, false},
      {{"--helper"}, false},
      {{"harborlume://support-logs"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(wants_usage(c.args), c.wanted) << (c.args.empty() ? "" : c.args.front());
}

TEST(Usage, NamesTheArgumentsAndTheVariablesOneLineEach) {
  const std::string text = usage_text();
  for (const char* name : {"-h, --help", "--autostart", "harborlume://support-logs", "HL_LAN_IP", "HL_WINDOW",
                           "VITE_SUPABASE_URL", "HL_PROGRAMDATA", "XDG_DOWNLOAD_DIR", "HL_UPDATE_SITE"}) {
    // The newline and indent tie the match to the start of a row: HL_PROGRAMDATA also occurs
    // inside the meaning of HL_SERVICES_DIR, and that must not count.
    const auto at = text.find("\n  " + std::string(name));
    // Fatal, because the arithmetic below makes no sense on npos.
    ASSERT_NE(at, std::string::npos) << name;
    const auto end = text.find('\n', at + 1);
    EXPECT_GT(end - at, std::string(name).size() + 4) << name << ": says what it is on its own line";
  }
}

}  // namespace
}  // namespace hl::app
