/*
 * Ties notification mirroring to the rest of the program. Page commands arrive through the table
 * in commands, where with binds a body function to the one AncsFeature; most bodies pass an
 * AncsCommand to the manager through send_ancs_command, while the others read or set the feature's
 * state or look up an icon. Account transitions send commands the same way through account_steps.
 * start_manager runs the manager on its own thread. Rows, steps and thread all hold the feature by
 * reference, so it has to outlive them.
 */
#include "ancs/feature.hpp"

#include "ancs/commands.hpp"
#include "ancs/icon.hpp"
#include "ancs/list.hpp"
#include "ancs/manager.hpp"
#include "ancs/protocol.hpp"
#include "ancs/status.hpp"
#include "ancs/toast_sink.hpp"
#include "core/json.hpp"
#include "lib/threads.hpp"

namespace hl::ancs {
namespace {

using Tag = AncsCommandTag;

// The answer "null" says that the command was sent, not that the manager has carried it out; a
// failure to send becomes the page's error.
Answer hand_over(AncsFeature& ancs, AncsCommand command) {
  if (auto r = send_ancs_command(ancs, command); !r) return std::unexpected(r.error());
  return "null";
}

Answer body_ancs_enable(AncsFeature& ancs, const CommandContext&) {
  // Of the commands here, this one alone checks the sign-in itself, and it refuses before anything
  // reaches the manager.
  if (!ancs_allowed()) return std::unexpected(std::string(kSignedOutRefusal));
  return hand_over(ancs, {Tag::enable});
}
Answer body_ancs_disable(AncsFeature& ancs, const CommandContext&) { return hand_over(ancs, {Tag::disable}); }
Answer body_ancs_forget(AncsFeature& ancs, const CommandContext&) { return hand_over(ancs, {Tag::forget}); }
Answer body_ancs_dismiss(AncsFeature& ancs, const CommandContext& c) {
  // The second value is the action id, which perform fills from its boolean; a dismiss passes 0
  // there and the uid third.
  return hand_over(ancs, {Tag::dismiss, 0, c.args.u32(0)});
}
Answer body_ancs_perform(AncsFeature& ancs, const CommandContext& c) {
  // The indices follow the order of kPerform: uid at 0, positive at 1.
  return hand_over(ancs, {Tag::perform, c.args.boolean(1) ? kActionPositive : kActionNegative, c.args.u32(0)});
}
Answer body_ancs_clear_all(AncsFeature& ancs, const CommandContext&) { return hand_over(ancs, {Tag::clear_all}); }
Answer body_ancs_resync(AncsFeature& ancs, const CommandContext&) { return hand_over(ancs, {Tag::resync}); }
Answer body_ancs_get_status(AncsFeature& ancs, const CommandContext&) { return write_compact(ancs_get_status(ancs)); }
Answer body_set_ancs_toasts(AncsFeature& ancs, const CommandContext& c) {
  set_ancs_toasts(ancs, c.args.boolean(0));
  return "null";
}
Answer body_ancs_get_notifications(AncsFeature& ancs, const CommandContext&) { return ancs_get_notifications(ancs); }
Answer body_lookup_app_icon(AncsFeature&, const CommandContext& c) { return lookup_app_icon_json(c.args.str(0)); }

// A row's body: one of the above with the feature it serves.
template <Answer (*Fn)(AncsFeature&, const CommandContext&)>
Body with(AncsFeature& ancs) {
  // Captures the feature by reference; Fn is fixed at compile time, so the feature is all that the
  // body carries.
  return [&ancs](const CommandContext& c) { return Fn(ancs, c); };
}

}  // namespace

// The arguments of its commands, by their keys.
constexpr ArgSpec kUid[] = {{"uid", ArgType::u32}};
// Bodies read arguments by position, so reordering these entries means changing the indices in
// body_ancs_perform too.
constexpr ArgSpec kPerform[] = {{"uid", ArgType::u32}, {"positive", ArgType::boolean}};
constexpr ArgSpec kEnabled[] = {{"enabled", ArgType::boolean}};
constexpr ArgSpec kBundleId[] = {{"bundleId", ArgType::string}};

// lookup_app_icon differs from the other rows because its body blocks on an HTTP request for up to
// 8 seconds: it runs on the pool with the slow limit.
PageCommands commands(AncsFeature& ancs) {
  using enum PageKind;
  using enum PageRuns;
  using enum PageLimit;
  // name, kind, arguments, receives the managed state, where it runs, how long the page waits, body
  return {
      {"ancs_enable", sync, {}, kNoState, as_task, prompt, with<body_ancs_enable>(ancs)},
      {"ancs_disable", sync, {}, kNoState, as_task, prompt, with<body_ancs_disable>(ancs)},
      {"ancs_forget", sync, {}, kNoState, as_task, prompt, with<body_ancs_forget>(ancs)},
      {"ancs_dismiss", sync, kUid, kNoState, as_task, prompt, with<body_ancs_dismiss>(ancs)},
      {"ancs_perform", sync, kPerform, kNoState, as_task, prompt, with<body_ancs_perform>(ancs)},
      {"ancs_clear_all", sync, {}, kNoState, as_task, prompt, with<body_ancs_clear_all>(ancs)},
      {"ancs_resync", sync, {}, kNoState, as_task, prompt, with<body_ancs_resync>(ancs)},
      {"ancs_get_status", sync, {}, kNoState, as_task, prompt, with<body_ancs_get_status>(ancs)},
      {"set_ancs_toasts", sync, kEnabled, kNoState, as_task, prompt, with<body_set_ancs_toasts>(ancs)},
      {"ancs_get_notifications", sync, {}, kNoState, as_task, prompt, with<body_ancs_get_notifications>(ancs)},
      {"lookup_app_icon", async, kBundleId, kNoState, on_pool, slow, with<body_lookup_app_icon>(ancs)},
  };
}

namespace {

// The manager goes on reading the phone only while the desktop is signed in.
void resume_or_pause(AncsFeature& ancs) { (void)send_ancs_command(ancs, {ancs_allowed() ? Tag::resume : Tag::pause}); }

}  // namespace

// Sign-out and sign-in share resume_or_pause, which asks ancs_allowed when the step runs rather
// than when this table is built. Unpairing forgets the phone, while the phone's own sign-out just
// disables mirroring. Results of sending are discarded, so a command that cannot be sent does not
// fail the transition.
AccountSteps account_steps(AncsFeature& ancs) {
  using enum AccountTransition;
  return {
      {sign_out, "ancs: status off", [](TransitionRun&) { publish_ancs_off(); }},
      {sign_out, "ancs: resumed or paused", [&ancs](TransitionRun&) { resume_or_pause(ancs); }},
      {sign_in, "ancs: resumed or paused", [&ancs](TransitionRun&) { resume_or_pause(ancs); }},
      {sign_in, "ancs: status republished", [&ancs](TransitionRun&) { republish_ancs_status(ancs); }},
      {unpair, "ancs: phone forgotten", [&ancs](TransitionRun&) { (void)send_ancs_command(ancs, {Tag::forget}); }},
      {phone_signed_out, "ancs: disabled",
       [&ancs](TransitionRun&) { (void)send_ancs_command(ancs, {Tag::disable}); }},
  };
}

void start_manager(AncsFeature& ancs) {
  // The thread is detached and never joined, so ancs must live as long as the manager runs.
  spawn_detached("ANCS runtime", [&ancs] { run_ancs_manager(ancs); });
}

}  // namespace hl::ancs
