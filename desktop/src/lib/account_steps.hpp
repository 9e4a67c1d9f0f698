#pragma once

// The account's transitions (signing out and in, unpairing, the clean-up after
// the account was deleted, the phone's own sign-out) and what each feature
// does at them. Each feature declares the rows of its own steps in its feature
// file; app/features.cpp joins them in the order they run, the one place that
// order is written; whoever carries out a transition (the page's commands,
// the phone's) runs it by name and reaches no feature itself.

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hl {

enum class AccountTransition {
  sign_out,          // the window signed out (set_signed_out true), or the account was deleted
  sign_in,           // the window signed in again (set_signed_out false)
  unpair,            // the pairing with the phone forgotten; the identity key and the account kept
  account_deleted,   // after the account was deleted: the helper cleaned, then the page told
  phone_signed_out,  // the phone said its account signed out
};

// What the steps of one run share, set by an earlier step for a later one.
struct TransitionRun {
  // The transition was in effect already (a sign-out repeated without a
  // sign-in between): every step runs again, but nothing new is said.
  bool repeated = false;
};

// One step one feature does at one transition. Steps run on the caller's
// thread, each waited for; a step never fails (what it cannot do, it leaves).
struct AccountStep {
  AccountTransition transition;
  std::string_view name;  // "<module>: <what>", once per transition
  std::function<void(TransitionRun&)> run;  // may hold its feature's state
};
using AccountSteps = std::vector<AccountStep>;

// The steps of one transition, by name, in the order they run.
struct AccountStepOrder {
  AccountTransition transition;
  std::vector<std::string_view> steps;
};

// The rows of every part in the order given. Fails, naming it, on a step the
// order names that no row declares (or two rows do, or the order twice), and
// on a row the order leaves out.
std::expected<AccountSteps, std::string> join_account_steps(std::span<const AccountStepOrder> order,
                                                            std::span<const AccountSteps> parts);

// Start-up registers the joined table once, before any transition runs.
void register_account_steps(AccountSteps steps);
// The registered steps of the transition, in the order they run.
AccountSteps account_steps_of(AccountTransition transition);
// Runs the registered steps of the transition in their order, on this thread.
void run_account_transition(AccountTransition transition);

// An account deleted: signed out, the phone unpaired, then the clean-up
// (account_deleted), either waited for or left to the blocking pool.
enum class CleanUp { wait, in_background };
void run_account_deleted(CleanUp clean_up);

}  // namespace hl
