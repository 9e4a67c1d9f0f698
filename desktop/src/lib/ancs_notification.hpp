#pragma once

// One mirrored phone notification, as kept in ANCS_NOTIFICATIONS and sent to the
// window (keys in this order; an absent optional is written as null).

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe.hpp>

namespace hl {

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
