#pragma once

// The mirrored notifications as the window sees them: the feature's
// ANCS_NOTIFICATIONS (ancs/feature.hpp; newest first, at most 100, one entry
// per uid) with its "ancs:list" event,
// the toasts for new notifications, the "ancs:battery" event and the name
// under which the phone is shown.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "ancs/pending.hpp"

namespace hl {

// One mirrored phone notification, as kept in the feature's ANCS_NOTIFICATIONS and sent to the
// window (keys in this order; an absent optional is written as null).
struct AncsNotification {
  std::uint32_t uid = 0;
  std::string app_id;
  std::string app_name;
  std::string title;
  std::string subtitle;
  std::string message;
  std::optional<std::string> date;
  std::uint8_t category = 0;
  bool silent = false;
  bool important = false;
  bool pre_existing = false;
  std::int64_t received_at = 0;
  std::optional<std::string> positive_action_label;
  std::optional<std::string> negative_action_label;
};
BOOST_DESCRIBE_STRUCT(AncsNotification, (),
                      (uid, app_id, app_name, title, subtitle, message, date, category, silent, important,
                       pre_existing, received_at, positive_action_label, negative_action_label))

}  // namespace hl

namespace hl::ancs {

class AncsFeature;

inline constexpr std::size_t kListLimit = 100;

// Takes the uid's entry out of `pending` and puts it in the list (in place
// when the uid is listed already, otherwise at the front, dropping the oldest
// beyond 100), emits the list and shows a toast when the toast rule allows.
// Does nothing when the uid is not pending.
void deliver_ancs_notification(AncsFeature& ancs, std::uint32_t uid, const std::string& app_name,
                               PendingMap& pending);

// Removes every entry with the uid; emits the list when one was removed.
void remove_ancs_notification(AncsFeature& ancs, std::uint32_t uid);

// The uids of the list, newest first.
std::vector<std::uint32_t> ancs_notification_uids(const AncsFeature& ancs);

void emit_ancs_list(const AncsFeature& ancs);
void clear_ancs_list(AncsFeature& ancs);
void emit_ancs_battery(std::string_view event, std::uint8_t level);

// The list as a JSON array, newest first (the command ancs_get_notifications).
std::string ancs_get_notifications(const AncsFeature& ancs);

// The JSON array of a list.
std::string ancs_list_json(const std::vector<AncsNotification>& list);

// The paired phone's name from the pairing session when it has one; otherwise
// the Bluetooth name without the "Harborlume · " prefix and trimmed; none
// without a name.
std::optional<std::string> phone_display_name(const std::optional<std::string>& bluetooth_name);

// The toast of a delivered notification: shown only for an Added event that
// is neither silent nor pre-existing, while toasts are on.
struct ToastText {
  std::string title;  // "App · Title", or "App" when the title is empty
  std::string body;   // the message, even when empty
};
std::optional<ToastText> toast_for(const AncsNotification& n, std::uint8_t event_id, std::uint8_t event_flags,
                                   bool toasts_enabled);

}  // namespace hl::ancs
