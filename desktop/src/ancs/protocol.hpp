#pragma once

// The notification consumer's side of the iPhone's notification service, as
// bytes: the Control Point requests we write, the Notification Source packets
// and the Data Source replies we read. Pure functions, no transport: the
// session (ancs/session.hpp) carries the bytes.
//
// Multi-byte integers are little-endian everywhere.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/bytes.hpp"

namespace hl::ancs {

// Service and characteristic UUIDs (lower-case canonical text).
inline constexpr std::string_view kAncsService = "7905f431-b5ce-4e99-a40f-4b1e122d00d0";
inline constexpr std::string_view kNotificationSource = "9fbf120d-6301-42d9-8c58-25e699a21dbd";
inline constexpr std::string_view kControlPoint = "69d1d8f3-45e1-49a8-9821-9bbdfdaad9d9";
inline constexpr std::string_view kDataSource = "22eac6e9-24d6-4bb5-be44-b36ace7c7bfb";
inline constexpr std::uint16_t kCurrentTimeService = 0x1805;
inline constexpr std::uint16_t kCurrentTimeChar = 0x2A2B;
inline constexpr std::uint16_t kBatteryService = 0x180F;
inline constexpr std::uint16_t kBatteryLevelChar = 0x2A19;
// What the phone app advertises while its pairing screen is open.
inline constexpr std::string_view kPairingAdvertisementUuid = "7a0247e7-8e88-409b-a959-ab5092ddb03e";

// EventID of a Notification Source packet.
enum class EventId : std::uint8_t { added = 0, modified = 1, removed = 2 };
// EventFlags bits.
inline constexpr std::uint8_t kFlagSilent = 0x01;
inline constexpr std::uint8_t kFlagImportant = 0x02;
inline constexpr std::uint8_t kFlagPreExisting = 0x04;
// ActionID of Perform Notification Action.
inline constexpr std::uint8_t kActionPositive = 0;
inline constexpr std::uint8_t kActionNegative = 1;

// One Notification Source packet (its first 8 bytes).
struct NotificationSourcePacket {
  std::uint8_t event_id = 0;
  std::uint8_t event_flags = 0;
  std::uint8_t category_id = 0;
  std::uint8_t category_count = 0;
  std::uint32_t uid = 0;
};

// None for a packet shorter than 8 bytes; bytes after the eighth are ignored.
std::optional<NotificationSourcePacket> parse_notification_source(ByteView packet);

// One request to the Control Point.
struct NotifAttrs {
  std::uint32_t uid = 0;
  bool operator==(const NotifAttrs&) const = default;
};
struct AppAttrs {
  std::string app_id;
  bool operator==(const AppAttrs&) const = default;
};
struct Action {
  std::uint32_t uid = 0;
  std::uint8_t action_id = 0;
  bool operator==(const Action&) const = default;
};
using AncsRequest = std::variant<NotifAttrs, AppAttrs, Action>;

// The Control Point value of a request: Get Notification Attributes (18 bytes:
// app id, title ≤128, subtitle ≤128, message ≤512, date, both action labels),
// Get App Attributes (display name) or Perform Notification Action.
Bytes encode_control_point(const AncsRequest& request);

// "NotifAttrs(7)", "AppAttrs(\"com.example\")", "Action(7, 1)".
std::string debug_form(const AncsRequest& request);

// Attribute id -> value (invalid UTF-8 repaired with U+FFFD).
using AttributeMap = std::map<std::uint8_t, std::string>;

// Reads `count` (id, length, value) tuples from the front of `bytes`; none
// while the bytes end inside a tuple. A repeated id keeps the later value;
// bytes after the last tuple are ignored.
std::optional<AttributeMap> parse_ancs_attributes(ByteView bytes, std::size_t count);

// The whole reply to the request in flight, once `buffer` (everything the Data
// Source sent since the request was written) holds it; none while incomplete.
// The buffer is matched from its first byte: the command id, and the uid or
// app identifier it answers, must be those of the request, so a reply to
// another notification or app never completes it.
std::optional<AttributeMap> parse_data_source_response(const AncsRequest& request, ByteView buffer);

// The app name used when the phone gives none: the part of the app id after
// its last full stop (the whole id without one).
std::string fallback_app_name(std::string_view app_id);

// The display name of a well-known app, or none.
std::optional<std::string_view> known_app_name(std::string_view app_id);


}  // namespace hl::ancs
