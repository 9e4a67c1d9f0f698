/*
 * Checks the wiring of features.cpp from two sides: page commands are called through the
 * dispatcher, and the account steps are joined, registered and read back by transition. The
 * fixture starts the runtime and registers everything once for its suite. The order test is a
 * plain TEST that joins and registers the steps itself, so it doesn't need the fixture to have
 * run. Its expected lists have to change together with account_step_order().
 */
#include "app/features.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/account_steps.hpp"
#include "lib/runtime.hpp"
#include "ui_commands/dispatcher.hpp"
#include "ui_commands/testing/test_calls.hpp"

namespace hl::ui_commands {
namespace {

using testing_calls::call;
using testing_calls::Outcome;

// In this namespace the name means the fixture; the struct with the features' state is
// app::Features.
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
  // Names and argument types come from the table, so a new command without a body is covered with
  // no edit here.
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
        // Optional arguments are left out, and the call is still well-formed.
        case ArgType::optional_boolean:
        case ArgType::optional_string_array: break;
      }
    }
    Outcome out = call(std::string(e.name), args.dump());
    // The reply is dereferenced next, so a call that nobody handled has to end the test here.
    ASSERT_TRUE(out.handled) << e.name;
    EXPECT_FALSE(out.reply->ok) << e.name;
    EXPECT_EQ(out.reply->body, std::string(e.name) + " is not available in this build yet.");
  }
  if (missing == 0) GTEST_SKIP() << "every command has its body";
}

// The order is what each transition is: the pairing goes before notification
// mirroring hears of it, the offline report before the token is dropped, the
// helper is cleaned before the page is told. A step moved or lost fails here.
TEST(AccountSteps, EachTransitionRunsItsStepsInThisOrder) {
  using enum AccountTransition;
  const std::vector<std::pair<AccountTransition, std::vector<std::string_view>>> cases = {
      {sign_out,
       {"ui_commands: signed out", "pairing: forgotten, saved pairing kept", "ui_commands: offline reported",
        "ancs: status off", "mirror: session ended", "ui_commands: token dropped", "helper_client: queue key cleared",
        "helper_client: device credential cleared", "ui_commands: mDNS stopped", "ancs: resumed or paused",
        "ui_commands: said"}},
      {sign_in,
       {"ui_commands: signed in", "ui_commands: mDNS restarted", "helper_client: service started",
        "ancs: resumed or paused", "ancs: status republished", "ui_commands: said", "ui_commands: pages told"}},
      {unpair,
       {"pairing: forgotten with its saved pairing", "helper_client: queue key cleared", "ancs: phone forgotten",
        "ui_commands: said"}},
      {account_deleted,
       {"helper_client: configuration forgotten", "helper_client: wiped, service stopped", "ui_commands: page told"}},
      {phone_signed_out, {"ancs: disabled", "mirror: session ended"}},
  };
  auto joined = app::account_steps();
  ASSERT_TRUE(joined) << joined.error();
  // Passed as a copy, because joined->size() is still read at the end.
  register_account_steps(*joined);  // as register_features() does
  std::size_t rows = 0;
  for (const auto& [transition, expected] : cases) {
    SCOPED_TRACE(static_cast<int>(transition));
    std::vector<std::string_view> names;
    for (const AccountStep& step : account_steps_of(transition)) names.push_back(step.name);
    EXPECT_EQ(names, expected);
    rows += expected.size();
  }
  // The lists add up to 11 + 7 + 4 + 3 + 2 = 27. A step joined under a transition that cases
  // doesn't list would pass the loop, but makes this sum differ.
  EXPECT_EQ(joined->size(), rows);
}

}  // namespace
}  // namespace hl::ui_commands
