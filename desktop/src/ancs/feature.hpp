#pragma once

// What notification mirroring serves: the page's ancs_* commands,
// set_ancs_toasts and lookup_app_icon; the manager's thread; and its steps at
// sign-in, sign-out, unpairing and the phone's sign-out. What it keeps lives
// in one AncsFeature, which the program makes once (app/features.cpp) and
// hands to each of them.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ancs/commands.hpp"
#include "ancs/list.hpp"
#include "ancs/toast_sink.hpp"
#include "core/global.hpp"
#include "core/records.hpp"
#include "lib/account_steps.hpp"
#include "lib/page_command.hpp"

namespace hl::ancs {

// Notification mirroring's state. Each value has its own lock, held only
// while it is copied in or out; never hold two at once.
class AncsFeature {
 public:
  // Where the toasts of new notifications go: the host's desktop
  // notifications (show_host_toast) in the program, a recorder in a test;
  // an empty sink drops them.
  explicit AncsFeature(ToastSink toast_sink = {}) : TOAST_SINK(std::move(toast_sink)) {}
  AncsFeature(const AncsFeature&) = delete;
  AncsFeature& operator=(const AncsFeature&) = delete;

  // The manager's command sender, installed by the manager; null before.
  Global<std::shared_ptr<AncsCommandSender>> ANCS_COMMAND_TX;

  // Set once, so read without a lock.
  const ToastSink TOAST_SINK;

  // The mirrored notifications, newest first, at most 100, one per uid.
  Global<std::vector<AncsNotification>> ANCS_NOTIFICATIONS;

  // The mirroring status as the window is shown it (ancs_get_status).
  Global<AncsStatus> ANCS_STATUS{AncsStatus{.phase = "off"}};
  // Whether a new notification shows a toast (set_ancs_toasts).
  Global<bool> ANCS_TOASTS_ENABLED{true};

  // App identifier -> app name, learned during the run.
  Global<std::unordered_map<std::string, std::string>> ANCS_APP_NAMES;
};

PageCommands commands(AncsFeature& ancs);

// What notification mirroring does at the account's transitions.
AccountSteps account_steps(AncsFeature& ancs);

// Starts the manager on the thread "ANCS runtime", with a single-threaded
// runtime of its own; returns at once.
void start_manager(AncsFeature& ancs);

// The answer of ancs_enable while the desktop is signed out.
inline constexpr std::string_view kSignedOutRefusal = "Sign in to turn on notification mirroring.";

}  // namespace hl::ancs
