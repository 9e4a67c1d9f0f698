#include "core/command_words.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace hl {
namespace {

// The words of the phone tool's PC_COMMAND_WORDS list (tools/phone/src/cli.ts),
// which it names to a person who typed a word the PC does not know.
std::set<std::string> phone_tool_words() {
  std::ifstream in(std::string(HL_REPO_ROOT) + "/tools/phone/src/cli.ts");
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  std::smatch list;
  if (!std::regex_search(source, list, std::regex(R"(PC_COMMAND_WORDS\s*=\s*\[([^\]]*)\])"))) return {};
  std::set<std::string> words;
  const std::string items = list[1].str();
  const std::regex quoted("\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(items.begin(), items.end(), quoted); it != std::sregex_iterator(); ++it)
    words.insert((*it)[1].str());
  return words;
}

TEST(CommandWords, ThePhoneToolKnowsTheSameWords) {
  std::set<std::string> table;
  for (const auto& w : command_words()) EXPECT_TRUE(table.insert(std::string(w.word)).second) << "twice: " << w.word;
  EXPECT_EQ(phone_tool_words(), table);
}

TEST(CommandWords, WordsAreComparedExactly) {
  EXPECT_EQ(find_command_word("lock")->command, Command::lock);
  for (const char* near : {"Lock", " lock", "lock ", "loc", ""}) EXPECT_FALSE(find_command_word(near)) << near;
}

}  // namespace
}  // namespace hl
