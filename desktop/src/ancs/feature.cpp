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

Answer hand_over(AncsCommand command) {
  if (auto r = send_ancs_command(command); !r) return std::unexpected(r.error());
  return "null";
}

Answer body_ancs_enable(const CommandContext&) {
  if (!ancs_allowed()) return std::unexpected(std::string(kSignedOutRefusal));
  return hand_over({Tag::enable});
}
Answer body_ancs_disable(const CommandContext&) { return hand_over({Tag::disable}); }
Answer body_ancs_forget(const CommandContext&) { return hand_over({Tag::forget}); }
Answer body_ancs_dismiss(const CommandContext& c) { return hand_over({Tag::dismiss, 0, c.args.u32(0)}); }
Answer body_ancs_perform(const CommandContext& c) {
  return hand_over({Tag::perform, c.args.boolean(1) ? kActionPositive : kActionNegative, c.args.u32(0)});
}
Answer body_ancs_clear_all(const CommandContext&) { return hand_over({Tag::clear_all}); }
Answer body_ancs_resync(const CommandContext&) { return hand_over({Tag::resync}); }
Answer body_ancs_get_status(const CommandContext&) { return write_compact(ancs_get_status()); }
Answer body_set_ancs_toasts(const CommandContext& c) {
  set_ancs_toasts(c.args.boolean(0));
  return "null";
}
Answer body_ancs_get_notifications(const CommandContext&) { return ancs_get_notifications(); }
Answer body_lookup_app_icon(const CommandContext& c) { return lookup_app_icon_json(c.args.str(0)); }

}  // namespace

// The arguments of its commands, by their keys.
constexpr ArgSpec kUid[] = {{"uid", ArgType::u32}};
constexpr ArgSpec kPerform[] = {{"uid", ArgType::u32}, {"positive", ArgType::boolean}};
constexpr ArgSpec kEnabled[] = {{"enabled", ArgType::boolean}};
constexpr ArgSpec kBundleId[] = {{"bundleId", ArgType::string}};

PageCommands commands() {
  using enum PageKind;
  using enum PageRuns;
  using enum PageLimit;
  // name, kind, arguments, receives the managed state, where it runs, how long the page waits, body
  return {
      {"ancs_enable", sync, {}, kNoState, as_task, prompt, body_ancs_enable},
      {"ancs_disable", sync, {}, kNoState, as_task, prompt, body_ancs_disable},
      {"ancs_forget", sync, {}, kNoState, as_task, prompt, body_ancs_forget},
      {"ancs_dismiss", sync, kUid, kNoState, as_task, prompt, body_ancs_dismiss},
      {"ancs_perform", sync, kPerform, kNoState, as_task, prompt, body_ancs_perform},
      {"ancs_clear_all", sync, {}, kNoState, as_task, prompt, body_ancs_clear_all},
      {"ancs_resync", sync, {}, kNoState, as_task, prompt, body_ancs_resync},
      {"ancs_get_status", sync, {}, kNoState, as_task, prompt, body_ancs_get_status},
      {"set_ancs_toasts", sync, kEnabled, kNoState, as_task, prompt, body_set_ancs_toasts},
      {"ancs_get_notifications", sync, {}, kNoState, as_task, prompt, body_ancs_get_notifications},
      {"lookup_app_icon", async, kBundleId, kNoState, on_pool, slow, body_lookup_app_icon},
  };
}

namespace {

// The manager goes on reading the phone only while the desktop is signed in.
void resume_or_pause(TransitionRun&) {
  (void)send_ancs_command({ancs_allowed() ? Tag::resume : Tag::pause});
}

}  // namespace

AccountSteps account_steps() {
  using enum AccountTransition;
  return {
      {sign_out, "ancs: status off", [](TransitionRun&) { publish_ancs_off(); }},
      {sign_out, "ancs: resumed or paused", resume_or_pause},
      {sign_in, "ancs: resumed or paused", resume_or_pause},
      {sign_in, "ancs: status republished", [](TransitionRun&) { republish_ancs_status(); }},
      {unpair, "ancs: phone forgotten", [](TransitionRun&) { (void)send_ancs_command({Tag::forget}); }},
      {phone_signed_out, "ancs: disabled", [](TransitionRun&) { (void)send_ancs_command({Tag::disable}); }},
  };
}

void start_manager() {
  // The host's toasts, installed before the manager can show one.
  set_toast_sink(&show_host_toast);
  spawn_detached("ANCS runtime", [] { run_ancs_manager(); });
}

}  // namespace hl::ancs
