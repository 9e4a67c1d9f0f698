/*
 * Turns requests into Control Point bytes and reads the phone's packets and replies, keeping no
 * state between calls. The caller writes the encoded request, gathers the reply in one buffer and
 * parses that buffer against the same request until a map comes back. The parsers check lengths
 * before they read, so short input gives none instead of an error.
 */
#include "ancs/protocol.hpp"

#include <array>
#include <cstdio>
#include <utility>

#include "core/encoding.hpp"

namespace hl::ancs {
namespace {

// The command id leads the request and is also the first byte of the reply, where the parser
// compares it.
constexpr std::uint8_t kCmdGetNotificationAttributes = 0;
constexpr std::uint8_t kCmdGetAppAttributes = 1;
constexpr std::uint8_t kCmdPerformNotificationAction = 2;
// Attribute tuples in a Get Notification Attributes reply: app id, title,
// subtitle, message, date and the two action labels.
constexpr std::size_t kNotificationAttributeCount = 7;

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The caller must make sure four bytes exist from `at`. Each byte is widened to unsigned first, so
// shifting a high top byte never passes through a signed int.
std::uint32_t get_u32(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The stated size must match the rows: a spare slot would be an empty pair that matches an empty
// app id.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kKnownAppNames{{
    {"com.apple.MobileSMS", "Messages"},
    {"com.apple.mobilephone", "Phone"},
    {"com.apple.mobilemail", "Mail"},
    {"com.apple.facetime", "FaceTime"},
    {"com.apple.mobilecal", "Calendar"},
    {"com.apple.reminders", "Reminders"},
    {"com.apple.Passbook", "Wallet"},
    {"com.apple.AppStore", "App Store"},
    {"net.whatsapp.WhatsApp", "WhatsApp"},
    {"com.burbn.instagram", "Instagram"},
    {"com.zhiliaoapp.musically", "TikTok"},
    {"com.hammerandchisel.discord", "Discord"},
    {"ph.telegra.Telegraph", "Telegram"},
    {"com.facebook.Messenger", "Messenger"},
    {"com.facebook.Facebook", "Facebook"},
    {"com.toyopagroup.picaboo", "Snapchat"},
    {"com.google.ios.youtube", "YouTube"},
    {"com.spotify.client", "Spotify"},
    {"com.atebits.Tweetie2", "X"},
    {"com.tallowmoorapps.harborlume.ios", "Harborlume"},
}};

// A text in double quotes with the escapes a debug form uses.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  // As unsigned, bytes of 0x80 and above don't count as control characters, so UTF-8 text passes
  // through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::optional<NotificationSourcePacket> parse_notification_source(ByteView p) {
  if (p.size() < 8) return std::nullopt;
  return NotificationSourcePacket{p[0], p[1], p[2], p[3], get_u32(p, 4)};
}

Bytes encode_control_point(const AncsRequest& request) {
  Bytes out;
  if (const auto* n = std::get_if<NotifAttrs>(&request)) {
    // One command byte, four UID bytes and 13 attribute bytes make the 18. Only ids 1 to 3 carry a
    // length limit, low byte first, so 0x00 0x02 after 0x03 means 512. The seven ids must stay in
    // step with kNotificationAttributeCount.
    out.push_back(kCmdGetNotificationAttributes);
    put_u32(out, n->uid);
    // AppIdentifier, Title(128), Subtitle(128), Message(512), Date, PositiveActionLabel, NegativeActionLabel.
    out.insert(out.end(), {0x00, 0x01, 0x80, 0x00, 0x02, 0x80, 0x00, 0x03, 0x00, 0x02, 0x05, 0x06, 0x07});
  } else if (const auto* a = std::get_if<AppAttrs>(&request)) {
    out.push_back(kCmdGetAppAttributes);
    out.insert(out.end(), a->app_id.begin(), a->app_id.end());
    out.push_back(0x00);  // end of the app identifier
    out.push_back(0x00);  // DisplayName
  } else {
    // std::get throws on any other alternative, so a new request type needs its own branch before
    // this one.
    const auto& act = std::get<Action>(request);
    out.push_back(kCmdPerformNotificationAction);
    put_u32(out, act.uid);
    out.push_back(act.action_id);
  }
  return out;
}

std::string debug_form(const AncsRequest& request) {
  if (const auto* n = std::get_if<NotifAttrs>(&request)) return "NotifAttrs(" + std::to_string(n->uid) + ")";
  if (const auto* a = std::get_if<AppAttrs>(&request)) return "AppAttrs(" + quoted(a->app_id) + ")";
  const auto& act = std::get<Action>(request);
  return "Action(" + std::to_string(act.uid) + ", " + std::to_string(act.action_id) + ")";
}

std::optional<AttributeMap> parse_ancs_attributes(ByteView bytes, std::size_t count) {
  AttributeMap out;
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // `at` never passes the end, because a tuple is skipped only after it was found whole; the
    // subtraction therefore can't wrap.
    if (bytes.size() - at < 3) return std::nullopt;
    std::uint8_t id = bytes[at];
    std::size_t len = static_cast<std::size_t>(bytes[at + 1]) | static_cast<std::size_t>(bytes[at + 2]) << 8;
    // For 01 02 00 48 69 the length is 2, so five bytes are needed and id 1 maps to "Hi"; with the
    // last byte still to come, the result is none.
    if (bytes.size() - at < 3 + len) return std::nullopt;
    out[id] = utf8_lossy(bytes.subspan(at + 3, len));  // a phone's bad bytes shown as U+FFFD
    at += 3 + len;
  }
  return out;
}

std::optional<AttributeMap> parse_data_source_response(const AncsRequest& request, ByteView buffer) {
  if (const auto* n = std::get_if<NotifAttrs>(&request)) {
    // The header is the command byte and the four-byte UID, so the tuples start at offset 5.
    if (buffer.size() < 5 || buffer[0] != kCmdGetNotificationAttributes || get_u32(buffer, 1) != n->uid)
      return std::nullopt;
    return parse_ancs_attributes(buffer.subspan(5), kNotificationAttributeCount);
  }
  if (const auto* a = std::get_if<AppAttrs>(&request)) {
    // Counts the command byte and the zero after the id: "com.example" has 11 characters, so the
    // header is 13 bytes and the zero sits at index 12.
    const std::size_t header = a->app_id.size() + 2;
    if (buffer.size() < header || buffer[0] != kCmdGetAppAttributes) return std::nullopt;
    // The reply names the app it answers; one for another app is not ours.
    if (to_string(buffer.subspan(1, a->app_id.size())) != a->app_id || buffer[header - 1] != 0x00)
      return std::nullopt;
    return parse_ancs_attributes(buffer.subspan(header), 1);
  }
  return std::nullopt;  // actions get no reply
}

std::string fallback_app_name(std::string_view app_id) {
  // An id that ends in a full stop gives an empty name.
  auto dot = app_id.rfind('.');
  return std::string(dot == std::string_view::npos ? app_id : app_id.substr(dot + 1));
}

std::optional<std::string_view> known_app_name(std::string_view app_id) {
  // The match is exact, including case. The returned view points into static text, so it stays
  // valid after app_id is gone.
  for (const auto& [bundle, name] : kKnownAppNames)
    if (bundle == app_id) return name;
  return std::nullopt;
}

}  // namespace hl::ancs
