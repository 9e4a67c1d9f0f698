// The current media session through MPRIS: every org.mpris.MediaPlayer2.*
// name on the session bus is a player.

#include <mutex>
#include <string>
#include <vector>

#include "gio_util.hpp"
#include "pc_actions.hpp"

namespace hl::platform::pc {
namespace {

// Picks one player from the names on the session bus and wraps it, with the connection, in a
// MediaSession whose controls are blocking D-Bus calls. MprisMedia::current_session lists the
// names, reads each one's status and settles on one; the MprisSession it returns stays with that
// name even if another player starts later. LAST_PLAYING is the state that carries over from one
// choice to the next.
constexpr std::string_view kPlayerPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";
// Applies to each call, not to a whole action: a control reads a property and then calls the
// method, so a silent player can hold the caller for about 6 seconds.
constexpr int kCallMs = 3000;

// The player last seen playing: when none is playing, it is the one the
// phone's controls mean (the one paused a moment ago, not another one that was
// left paused hours before).
std::mutex LAST_LOCK;
std::string LAST_PLAYING;  // guarded by LAST_LOCK

// With a name it stores, with null it only reads. The returned copy is made while the lock is
// still held.
std::string remember_playing(const std::string* name) {
  std::lock_guard lock(LAST_LOCK);
  if (name) LAST_PLAYING = *name;
  return LAST_PLAYING;
}

// Null on failure, and only then is error written, if given. The reply type "(v)" is checked by
// the call, so the unpacking below can rely on it; the value inside may still be of any type,
// which callers must check before reading it.
gio::Variant property(GDBusConnection* bus, const std::string& name, const char* key, std::string* error) {
  GError* raw = nullptr;
  gio::Variant reply(g_dbus_connection_call_sync(bus, name.c_str(), kPath, "org.freedesktop.DBus.Properties", "Get",
                                                 g_variant_new("(ss)", kPlayer, key), G_VARIANT_TYPE("(v)"),
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallMs, nullptr, &raw));
  gio::Error err(raw);
  if (!reply) {
    if (error) *error = err ? err->message : "no answer";
    return nullptr;
  }
  GVariant* inner = nullptr;
  g_variant_get(reply.get(), "(v)", &inner);
  return gio::Variant(inner);
}

// A failed read or a non-string value gives empty text, which counts as neither playing nor
// paused, yet the player stays in the running as the remembered or first one.
std::string status_text(GDBusConnection* bus, const std::string& name) {
  gio::Variant v = property(bus, name, "PlaybackStatus", nullptr);
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING)) return {};
  return g_variant_get_string(v.get(), nullptr);
}

// An empty list alone does not mean failure: error, which must not be null, is set only when the
// call failed.
std::vector<std::string> player_names(GDBusConnection* bus, std::string* error) {
  GError* raw = nullptr;
  gio::Variant reply(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                 G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &raw));
  gio::Error err(raw);
  std::vector<std::string> names;
  if (!reply) {
    *error = err ? err->message : "the session bus did not answer";
    return names;
  }
  GVariantIter* iter = nullptr;
  g_variant_get(reply.get(), "(as)", &iter);
  const gchar* n = nullptr;
  // "&s" lends a pointer into the reply, so each name is copied and n is not freed; the iterator
  // is ours to free.
  while (g_variant_iter_next(iter, "&s", &n))
    if (std::string_view(n).starts_with(kPlayerPrefix)) names.emplace_back(n);
  g_variant_iter_free(iter);
  return names;
}

class MprisSession final : public MediaSession {
 public:
  MprisSession(gio::Connection bus, std::string name) : bus_(std::move(bus)), name_(std::move(name)) {}

  std::expected<bool, std::string> try_skip_next() override { return act("CanGoNext", "Next"); }
  std::expected<bool, std::string> try_skip_previous() override { return act("CanGoPrevious", "Previous"); }
  std::expected<bool, std::string> try_toggle_play_pause() override { return act("CanPause", "PlayPause"); }
  std::expected<bool, std::string> try_pause() override { return act("CanPause", "Pause"); }
  std::expected<bool, std::string> try_play() override { return act("CanPlay", "Play"); }

  std::expected<int, std::string> playback_status() override {
    std::string error;
    gio::Variant v = property(bus_.get(), name_, "PlaybackStatus", &error);
    if (!v) return std::unexpected(error);
    // A value that is not a string reads as stopped, as does any unknown status; only a failed
    // call is an error.
    const std::string status = g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING)
                                   ? g_variant_get_string(v.get(), nullptr) : "";
    // The system's numbering: stopped 3, playing 4, paused 5.
    if (status == "Playing") return kPlaying;
    if (status == "Paused") return 5;
    return 3;
  }

  ActionRecord record() const override { return "MPRIS " + name_; }

 private:
  // A player that says it cannot (CanGoNext false, …) refuses, as the
  // system's session would; one that does not say is asked.
  std::expected<bool, std::string> act(const char* can, const char* method) {
    // False means the player declined and no method was sent; an error means the call failed; true
    // means the player answered, not that playback has changed.
    gio::Variant allowed = property(bus_.get(), name_, can, nullptr);
    if (allowed && g_variant_is_of_type(allowed.get(), G_VARIANT_TYPE_BOOLEAN) && !g_variant_get_boolean(allowed.get()))
      return false;
    GError* raw = nullptr;
    gio::Variant reply(g_dbus_connection_call_sync(bus_.get(), name_.c_str(), kPath, kPlayer, method, nullptr, nullptr,
                                                   G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallMs, nullptr, &raw));
    gio::Error err(raw);
    if (!reply) return std::unexpected(std::string(err ? err->message : "the player did not answer"));
    return true;
  }

  gio::Connection bus_;
  std::string name_;
};

}  // namespace

std::string mpris_missing() { return gio::session_bus() ? std::string() : std::string("no session bus"); }

std::expected<std::unique_ptr<MediaSession>, std::string> MprisMedia::current_session() {
  auto bus = gio::session_bus();
  if (!bus) return std::unexpected(std::string("There is no session bus to find a media player on."));
  std::string error;
  const std::vector<std::string> names = player_names(bus.get(), &error);
  if (!error.empty()) return std::unexpected(error);
  std::string playing, paused, any;
  // The first name in bus order wins each category. With A stopped, B paused and C paused, B is
  // chosen, or C if C was remembered.
  for (const auto& n : names) {
    const std::string status = status_text(bus.get(), n);
    if (status == "Playing" && playing.empty()) playing = n;
    if (status == "Paused" && paused.empty()) paused = n;
    if (any.empty()) any = n;
  }
  std::string chosen = playing;
  if (!chosen.empty()) {
    remember_playing(&chosen);
  } else {
    const std::string last = remember_playing(nullptr);
    // A remembered player that has left the bus matches nothing; one still there wins over a
    // paused one, even if stopped.
    for (const auto& n : names)
      if (n == last) chosen = n;
    if (chosen.empty()) chosen = !paused.empty() ? paused : any;
  }
  if (chosen.empty()) return std::unexpected(std::string("There is no media player on the session bus."));
  return std::make_unique<MprisSession>(std::move(bus), std::move(chosen));
}

}  // namespace hl::platform::pc
