#pragma once

// A notification the phone announced whose attributes are still being fetched.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace hl::ancs {

struct PendingNotification {
  std::string app_id;
  std::string title;
  std::string subtitle;
  std::string message;
  std::optional<std::string> date;
  std::optional<std::string> positive_action_label;
  std::optional<std::string> negative_action_label;
  bool waiting_for_app_name = false;
  // Copied from the Notification Source packet that created the entry.
  std::uint8_t event_id = 0;
  std::uint8_t event_flags = 0;
  std::uint8_t category_id = 0;
};

// NotificationUID -> the notification waiting for its attributes.
using PendingMap = std::unordered_map<std::uint32_t, PendingNotification>;

}  // namespace hl::ancs
