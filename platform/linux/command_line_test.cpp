#include "platform/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hl::platform {
namespace {

using Args = std::vector<std::string>;

struct SplitCase {
  const char* name;
  std::string text;
  Args want;
};

TEST(CommandLine, SplitsByTheWindowsRules) {
  const SplitCase cases[] = {
      {"program only", "helper.exe", {"helper.exe"}},
      {"switch", "helper.exe --setup", {"helper.exe", "--setup"}},
      {"quoted program path with blanks is one argument",
       R"("C:\Program Files\Harborlume\helper.exe" --lock)",
       {R"(C:\Program Files\Harborlume\helper.exe)", "--lock"}},
      {"backslash in the program name is literal", R"(C:\a\"b c" x)", {R"(C:\a\b c)", "x"}},
      {"runs of blanks and tabs separate", "p  a \t b", {"p", "a", "b"}},
      {"quoted digest with a blank", R"(p --setup "ab cd" tok)", {"p", "--setup", "ab cd", "tok"}},
      {"three backslashes before a quote", R"(p a\\\"b)", {"p", R"(a\"b)"}},
      {"two backslashes before a quote open a stretch", R"(p a\\"b c")", {"p", R"(a\b c)"}},
      {"backslashes not before a quote are literal", R"(p a\\b\)", {"p", R"(a\\b\)"}},
      {"two quotes inside a stretch give one and stay open", R"(p "a""b c")", {"p", R"(a"b c)"}},
      {"trailing pair of quotes is an empty argument", R"(p a "")", {"p", "a", ""}},
      {"an open stretch at the end keeps its argument", R"(p a ")", {"p", "a", ""}},
      {"trailing blanks add nothing", "p a   ", {"p", "a"}},
      {"empty line gives the program's own path", "", {"/opt/helper"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.text, "/opt/helper"), c.want) << c.name;
}

TEST(CommandLine, QuotingRoundTrips) {
  const Args args = {"prog", "plain", "", "with blank", "tab\there", R"(quote"in)", R"(back\slash)",
                     R"(trail\)", R"(two\\"q)", "v\vt", "line\nfeed", R"(\\)"};
  EXPECT_EQ(split_command_line(join_command_line(args)), args);
  EXPECT_EQ(quote_command_line_argument("plain"), "plain");
  EXPECT_EQ(quote_command_line_argument("a b"), "\"a b\"");
  EXPECT_EQ(quote_command_line_argument(R"(a\ b\)"), R"("a\ b\\")");
  EXPECT_EQ(quote_command_line_argument(R"(a"b)"), R"("a\"b")");
}

TEST(CommandLine, OwnCommandLineNamesThisProgram) {
  auto args = split_command_line(process_command_line());
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("hl_platform_test"), std::string::npos);
  EXPECT_NE(current_executable_path().find("hl_platform_test"), std::string::npos);
}

}  // namespace
}  // namespace hl::platform
