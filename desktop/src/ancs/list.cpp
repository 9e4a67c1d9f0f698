/*
 * Keeps the mirrored notification list and tells the window about it. A notification moves from
 * the pending map into the shared ANCS_NOTIFICATIONS, the whole list is then sent as JSON, and
 * only after that is a toast considered. Removing and clearing use the same change-then-emit
 * order, so the window gets complete lists and never has to apply a difference. Without an
 * APP_HANDLE the list still changes, but neither list event nor toast goes out. The name shown for
 * the phone is worked out here too.
 */
#include "ancs/list.hpp"

#include <algorithm>
#include <thread>

#include "ancs/feature.hpp"
#include "ancs/protocol.hpp"
#include "ancs/status.hpp"
#include "ancs/toast_sink.hpp"
#include "core/json.hpp"
#include "lib/globals.hpp"

namespace hl::ancs {
namespace {

// "Harborlume · ": the prefix the phone app puts before the phone's own name.
constexpr std::string_view kNamePrefix = "Harborlume \xC2\xB7 ";

// Length of a Unicode white-space character at the front / back of s, or 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // Each entry is one whole UTF-8 sequence, so the size returned is the number of bytes to cut and
  // no character is split.
  static constexpr std::string_view kWide[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (auto w : kWide)
    if (s.starts_with(w)) return w.size();
  // U+2000 to U+200A
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3;
  return 0;
}

// Tries the last one, two and three bytes. The match must be exactly as long as the tail: in "a b"
// the two-byte tail " b" starts with a space of length 1, and 1 is not 2, so nothing is cut.
std::size_t trailing_space(std::string_view s) {
  for (std::size_t n = 1; n <= std::min<std::size_t>(3, s.size()); ++n) {
    auto tail = s.substr(s.size() - n);
    if (leading_space(tail) == n) return n;
  }
  return 0;
}

// Text made only of white space ends up empty, since both loops stop once no bytes are left.
std::string trim_unicode(std::string_view s) {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return std::string(s);
}

void show_toast_for(const AncsFeature& ancs, const AncsNotification& n, const PendingNotification& p) {
  bool enabled = ancs.ANCS_TOASTS_ENABLED.get();
  auto toast = toast_for(n, p.event_id, p.event_flags, enabled);
  if (!toast) return;
  if (!APP_HANDLE.get()) return;  // no window yet: the list fills quietly
  show_ancs_toast(ancs, *toast);
}

}  // namespace

std::optional<ToastText> toast_for(const AncsNotification& n, std::uint8_t event_id, std::uint8_t event_flags,
                                   bool toasts_enabled) {
  // The event must be Added and both flags clear before the setting is looked at, so a changed
  // notification updates the list without a toast.
  if (event_id != static_cast<std::uint8_t>(EventId::added)) return std::nullopt;
  if (event_flags & (kFlagSilent | kFlagPreExisting)) return std::nullopt;
  if (!toasts_enabled) return std::nullopt;
  std::string title = n.title.empty() ? n.app_name : n.app_name + " \xC2\xB7 " + n.title;
  return ToastText{std::move(title), n.message};
}

void deliver_ancs_notification(AncsFeature& ancs, std::uint32_t uid, const std::string& app_name,
                               PendingMap& pending) {
  // extract takes the entry out of the map but keeps it alive in the node, so p stays valid until
  // this function returns. A second call for the same uid finds nothing and leaves.
  auto node = pending.extract(uid);
  if (node.empty()) return;
  const PendingNotification& p = node.mapped();
  AncsNotification n{
      .uid = uid,
      .app_id = p.app_id,
      .app_name = app_name,
      .title = p.title,
      .subtitle = p.subtitle,
      .message = p.message,
      .date = p.date,
      .category = p.category_id,
      .silent = (p.event_flags & kFlagSilent) != 0,
      .important = (p.event_flags & kFlagImportant) != 0,
      .pre_existing = (p.event_flags & kFlagPreExisting) != 0,
      .received_at = unix_seconds_now(),
      .positive_action_label = p.positive_action_label,
      .negative_action_label = p.negative_action_label,
  };
  // The lookup and the change happen inside one update call, which keeps the list at one entry per
  // uid. A known uid keeps its position, though received_at is renewed.
  ancs.ANCS_NOTIFICATIONS.update([&](std::vector<AncsNotification>& list) {
    auto it = std::find_if(list.begin(), list.end(), [&](const AncsNotification& e) { return e.uid == uid; });
    if (it != list.end()) {
      *it = n;
    } else {
      list.insert(list.begin(), n);
      // New entries go in at the front, so the oldest is at the back: the 101st entry makes the
      // size 101 and the resize drops that last one.
      if (list.size() > kListLimit) list.resize(kListLimit);
    }
  });
  emit_ancs_list(ancs);
  show_toast_for(ancs, n, p);
}

void remove_ancs_notification(AncsFeature& ancs, std::uint32_t uid) {
  // update hands back what the lambda returns, here whether anything was erased. An unknown uid
  // therefore causes no event.
  bool removed = ancs.ANCS_NOTIFICATIONS.update([&](std::vector<AncsNotification>& list) {
    return std::erase_if(list, [&](const AncsNotification& e) { return e.uid == uid; }) > 0;
  });
  if (removed) emit_ancs_list(ancs);
}

std::vector<std::uint32_t> ancs_notification_uids(const AncsFeature& ancs) {
  return ancs.ANCS_NOTIFICATIONS.read([](const std::vector<AncsNotification>& list) {
    std::vector<std::uint32_t> uids;
    for (const auto& e : list) uids.push_back(e.uid);
    return uids;
  });
}

std::string ancs_list_json(const std::vector<AncsNotification>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += write_compact(list[i]);
  }
  return out + "]";
}

void emit_ancs_list(const AncsFeature& ancs) {
  auto copy = ancs.ANCS_NOTIFICATIONS.get();
  if (!APP_HANDLE.get()) return;
  emit_event("ancs:list", ancs_list_json(copy));
}

void clear_ancs_list(AncsFeature& ancs) {
  ancs.ANCS_NOTIFICATIONS.update([](std::vector<AncsNotification>& list) { list.clear(); });
  // Sent even when the list was empty already, which gives the window "[]" after each clear.
  emit_ancs_list(ancs);
}

void emit_ancs_battery(std::string_view event, std::uint8_t level) { emit_event(event, std::to_string(level)); }

std::string ancs_get_notifications(const AncsFeature& ancs) { return ancs_list_json(ancs.ANCS_NOTIFICATIONS.get()); }

std::optional<std::string> phone_display_name(const std::optional<std::string>& bluetooth_name) {
  auto paired = CURRENT_SESSION.read([](const std::optional<PairingSession>& s) -> std::optional<std::string> {
    // A session without a device name counts as no session name, so the Bluetooth name gets its
    // turn.
    if (s && !s->device_name.empty()) return s->device_name;
    return std::nullopt;
  });
  if (paired) return paired;
  if (!bluetooth_name) return std::nullopt;
  std::string_view name = *bluetooth_name;
  // The prefix is cut once, at the very start, and before trimming; the same text further inside a
  // name stays. A name that is nothing but the prefix gives an empty string, not an absent one.
  if (name.starts_with(kNamePrefix)) name.remove_prefix(kNamePrefix.size());
  return trim_unicode(name);
}

}  // namespace hl::ancs
