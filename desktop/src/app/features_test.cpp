#include "app/features.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/runtime.hpp"
#include "ui_commands/dispatcher.hpp"
#include "ui_commands/testing/test_calls.hpp"

namespace hl::ui_commands {
namespace {

using testing_calls::call;
using testing_calls::Outcome;

class Features : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    start_runtime(2, 2);
    app::register_features();
  }
};

TEST_F(Features, CommandsNotBuiltYetSaySo) {
  // Every entry still without a body, called with well-formed arguments.
  std::size_t missing = 0;
  for (const CommandEntry& e : command_table()) {
    if (body_of(e)) continue;
    ++missing;
    nlohmann::json args = nlohmann::json::object();
    for (const ArgSpec& a : e.args) {
      switch (a.type) {
        case ArgType::string: args[std::string(a.key)] = "x"; break;
        case ArgType::boolean: args[std::string(a.key)] = true; break;
        case ArgType::u32: args[std::string(a.key)] = 1; break;
        case ArgType::number: args[std::string(a.key)] = 0.5; break;
        case ArgType::string_array: args[std::string(a.key)] = nlohmann::json::array(); break;
        case ArgType::optional_boolean:
        case ArgType::optional_string_array: break;
      }
    }
    Outcome out = call(std::string(e.name), args.dump());
    ASSERT_TRUE(out.handled) << e.name;
    EXPECT_FALSE(out.reply->ok) << e.name;
    EXPECT_EQ(out.reply->body, std::string(e.name) + " is not available in this build yet.");
  }
  if (missing == 0) GTEST_SKIP() << "every command has its body";
}

}  // namespace
}  // namespace hl::ui_commands
