/*
 * Joins the features' step rows into one ordered table, holds it for the process and runs the part
 * that belongs to a transition. Joining checks the rows and the order against each other in both
 * directions, so a mismatch gives an error and no partial table. The joined table must be
 * registered before a transition runs; each run then filters its own copy, which keeps the table's
 * order.
 */
#include "lib/account_steps.hpp"

#include <utility>

#include "core/global.hpp"
#include "lib/runtime.hpp"

namespace hl {
namespace {

Global<AccountSteps>& registered() {
  static Global<AccountSteps> ACCOUNT_STEPS;
  return ACCOUNT_STEPS;
}

std::string transition_name(AccountTransition transition) {
  switch (transition) {
    case AccountTransition::sign_out: return "sign_out";
    case AccountTransition::sign_in: return "sign_in";
    case AccountTransition::unpair: return "unpair";
    case AccountTransition::account_deleted: return "account_deleted";
    case AccountTransition::phone_signed_out: return "phone_signed_out";
  }
  return "?";
}

}  // namespace

std::expected<AccountSteps, std::string> join_account_steps(std::span<const AccountStepOrder> order,
                                                            std::span<const AccountSteps> parts) {
  AccountSteps rows;
  for (const AccountSteps& part : parts) rows.insert(rows.end(), part.begin(), part.end());
  // Marks the rows the order has already used; it tells a repeated name from a missing one, and at
  // the end shows the rows left out.
  std::vector<bool> placed(rows.size(), false);
  AccountSteps joined;
  for (const AccountStepOrder& transition : order) {
    for (std::string_view name : transition.steps) {
      const std::string where = transition_name(transition.transition) + " step \"" + std::string(name) + "\"";
      std::size_t found = rows.size();
      // Does not stop at the first match, so that a second row of the same name is noticed. If the
      // order lists "a" twice, the second pass meets placed[i] already true and reports the order,
      // not the rows.
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].transition != transition.transition || rows[i].name != name) continue;
        if (placed[i]) return std::unexpected("The " + where + " is named twice in the order.");
        if (found != rows.size()) return std::unexpected("The " + where + " is declared twice.");
        found = i;
      }
      if (found == rows.size()) return std::unexpected("The " + where + " has no row.");
      placed[found] = true;
      joined.push_back(rows[found]);
    }
  }
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (!placed[i])
      return std::unexpected("The " + transition_name(rows[i].transition) + " step \"" + std::string(rows[i].name) +
                             "\" has no place in the order.");
  return joined;
}

void register_account_steps(AccountSteps steps) { registered().set(std::move(steps)); }

AccountSteps account_steps_of(AccountTransition transition) {
  AccountSteps steps = registered().get();
  std::erase_if(steps, [&](const AccountStep& step) { return step.transition != transition; });
  return steps;
}

void run_account_transition(AccountTransition transition) {
  // A fresh run for each transition: a repeated flag set during sign_out is not seen by the unpair
  // that follows.
  TransitionRun run;
  for (const AccountStep& step : account_steps_of(transition)) step.run(run);
}

void run_account_deleted(CleanUp clean_up) {
  // Both finish on the caller's thread before the clean-up starts, even when that goes to the
  // background.
  run_account_transition(AccountTransition::sign_out);
  run_account_transition(AccountTransition::unpair);
  if (clean_up == CleanUp::wait)
    run_account_transition(AccountTransition::account_deleted);
  else
    spawn_blocking([] { run_account_transition(AccountTransition::account_deleted); });
}

}  // namespace hl
