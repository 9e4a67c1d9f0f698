/*
 * Checks how account steps declared in separate parts are joined into one ordered list, and how a
 * transition then runs its registered steps. The join cases are a table of orders, parts and
 * expected results, with bodies that do nothing because joining is judged by names alone. The run
 * test registers steps that log to a shared list, which is compared after each transition.
 */
#include "lib/account_steps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hl {
namespace {

std::vector<std::string> g_ran;

void noop(TransitionRun&) {}

using enum AccountTransition;

TEST(JoinAccountSteps, KeepsTheOrderGivenOrSaysWhatIsWrong) {
  const AccountSteps a = {{sign_out, "a: first", noop}, {sign_out, "a: last", noop}, {unpair, "a: only", noop}};
  const AccountSteps b = {{sign_out, "b: middle", noop}};
  const AccountSteps b_again = {{sign_out, "b: middle", noop}};
  struct Case {
    const char* name;
    std::vector<AccountStepOrder> order;
    std::vector<AccountSteps> parts;
    // The index is the enumerator's numeric value, so reordering AccountTransition changes the
    // expected text: sign_out gives 0 and unpair gives 2.
    std::expected<std::vector<std::string>, std::string> joined;  // "<transition index> <name>"
  };
  // In the first case the order puts b's row between two of a's and unpair ahead of sign_out, so
  // neither part order nor enumerator order could give the expected list.
  const std::vector<Case> cases = {
      {"interleaved", {{unpair, {"a: only"}}, {sign_out, {"a: first", "b: middle", "a: last"}}}, {a, b},
       std::vector<std::string>{"2 a: only", "0 a: first", "0 b: middle", "0 a: last"}},
      {"no row", {{unpair, {"a: only"}}, {sign_out, {"a: first", "b: midle", "a: last"}}}, {a, b},
       std::unexpected(std::string("The sign_out step \"b: midle\" has no row."))},
      {"left out", {{sign_out, {"a: first", "b: middle", "a: last"}}}, {a, b},
       std::unexpected(std::string("The unpair step \"a: only\" has no place in the order."))},
      {"same step, other transition", {{unpair, {"a: only"}}, {sign_in, {"a: first", "b: middle", "a: last"}}}, {a, b},
       std::unexpected(std::string("The sign_in step \"a: first\" has no row."))},
      {"declared twice", {{unpair, {"a: only"}}, {sign_out, {"a: first", "b: middle", "a: last"}}}, {a, b, b_again},
       std::unexpected(std::string("The sign_out step \"b: middle\" is declared twice."))},
      {"named twice", {{unpair, {"a: only", "a: only"}}, {sign_out, {"a: first", "b: middle", "a: last"}}}, {a, b},
       std::unexpected(std::string("The unpair step \"a: only\" is named twice in the order."))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto joined = join_account_steps(c.order, c.parts);
    if (!c.joined) {
      EXPECT_EQ(joined, std::unexpected(c.joined.error()));
      continue;
    }
    // Stops the test here on an error, since the loop below dereferences joined.
    ASSERT_TRUE(joined) << joined.error();
    std::vector<std::string> names;
    for (const AccountStep& step : *joined)
      names.push_back(std::to_string(static_cast<int>(step.transition)) + " " + std::string(step.name));
    EXPECT_EQ(names, *c.joined);
  }
}

TEST(RunAccountTransition, RunsItsOwnStepsInOrderSharingTheRun) {
  register_account_steps({
      {sign_out, "first", [](TransitionRun& run) { g_ran.push_back("first"); run.repeated = true; }},
      {sign_in, "other", [](TransitionRun&) { g_ran.push_back("other"); }},
      {sign_out, "second", [](TransitionRun& run) { g_ran.push_back(run.repeated ? "second, told" : "second"); }},
  });
  run_account_transition(sign_out);
  // "second, told" appears only if the second step sees the repeated flag set by the first, which
  // proves both got the same TransitionRun.
  EXPECT_EQ(g_ran, (std::vector<std::string>{"first", "second, told"}));
  g_ran.clear();
  run_account_transition(unpair);  // no steps
  run_account_transition(sign_in);
  EXPECT_EQ(g_ran, (std::vector<std::string>{"other"}));
  // The registered table outlives this test, so it is emptied again.
  register_account_steps({});
}

}  // namespace
}  // namespace hl
