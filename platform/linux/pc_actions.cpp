// Which service carries each PC action, chosen per facility (again whenever
// the watch sees the session change), and the actions themselves sent to it
// (or to the journal).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pc_actions.hpp"
#include "platform/power.hpp"

namespace hl::platform {
namespace {

std::mutex CHOICE_LOCK;
std::optional<PcActions> CHOICE;  // guarded by CHOICE_LOCK; set by choose_pc_actions

}  // namespace

namespace pc {

bool journal_asked() {
  const char* v = std::getenv("HL_PC_ACTIONS");
  return v != nullptr && std::string_view(v) == "journal";
}

}  // namespace pc

namespace {

PcActions current() {
  {
    std::lock_guard lock(CHOICE_LOCK);
    if (CHOICE) return *CHOICE;
  }
  return choose_pc_actions();
}

std::expected<ActionRecord, ActionCode> journal(std::string_view action) {
  if (auto r = journal_host_action(action); !r) return std::unexpected(std::to_string(r.error()));
  return ActionRecord();
}

// The screen saver's refusal says more than logind's, unless it is not there.
bool not_there(const ActionCode& code) {
  return code == "no session bus" || code == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         code == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

}  // namespace

namespace pc {

Seen probe_session() {
  Seen s;
  s.logind_why = logind_missing();
  s.screen_saver = screen_saver_available();
  s.session_why = mpris_missing();
  s.sound_why = pulse_missing();
  return s;
}

PcActions decide(const Seen& s, const PcActions* before) {
  PcActions c;
  if (journal_asked()) {
    c.lock_why = c.power_why = c.media_why = c.volume_why = "HL_PC_ACTIONS=journal";
    return c;
  }
  // A facility whose service went away after it was used is refused, not
  // journalled: the journal would tell the phone a PC that did nothing did it.
  c.power_logind = s.logind_why.empty() || (before && before->power_logind);
  c.power_why = s.logind_why;
  if (s.logind_why.empty()) {
    c.lock = PcActions::Lock::logind;
  } else if (s.screen_saver) {
    c.lock = PcActions::Lock::screen_saver;
  } else {
    c.lock = before ? before->lock : PcActions::Lock::journal;
    c.lock_why = s.logind_why;
  }
  c.media_mpris = s.session_why.empty() || (before && before->media_mpris);
  c.media_why = s.session_why;
  c.volume_pulse = s.sound_why.empty() || (before && before->volume_pulse);
  c.volume_why = s.sound_why;
  return c;
}

void take_choice(const PcActions& c) {
  std::lock_guard lock(CHOICE_LOCK);
  CHOICE = c;
}

}  // namespace pc

PcActions choose_pc_actions() {
  PcActions c = pc::decide(pc::journal_asked() ? pc::Seen() : pc::probe_session(), nullptr);
  pc::take_choice(c);
  return c;
}

namespace {

// A facility's state for the line: empty while its service serves it.
std::string state_text(bool service, const std::string& why) {
  if (!service) return "journal (" + why + ")";
  return why.empty() ? std::string() : "refused (" + why + ")";
}

}  // namespace

std::string pc_actions_description(const PcActions& c) {
  const bool lock_journal = c.lock == PcActions::Lock::journal;
  if (lock_journal && !c.power_logind && !c.media_mpris && !c.volume_pulse) {
    std::vector<std::string> whys;
    for (const std::string* w : {&c.power_why, &c.media_why, &c.volume_why})
      if (std::find(whys.begin(), whys.end(), *w) == whys.end()) whys.push_back(*w);
    std::string joined;
    for (const auto& w : whys) joined += (joined.empty() ? "" : ", ") + w;
    return "journal (" + joined + ")";
  }
  std::vector<std::string> parts;
  const std::string power = state_text(c.power_logind, c.power_why);
  const std::string lock = state_text(!lock_journal, c.lock_why);
  if (power.empty()) {
    parts.emplace_back("logind");
  } else if (lock.empty()) {
    if (c.lock == PcActions::Lock::screen_saver) parts.emplace_back("screen saver (lock)");
    parts.push_back("power: " + power);
  } else if (lock == power) {
    parts.push_back("lock and power: " + power);
  } else {
    parts.push_back("lock: " + lock + ", power: " + power);
  }
  const std::string media = state_text(c.media_mpris, c.media_why);
  parts.push_back(media.empty() ? std::string("MPRIS") : "media: " + media);
  const std::string volume = state_text(c.volume_pulse, c.volume_why);
  parts.push_back(volume.empty() ? std::string("PulseAudio") : "volume: " + volume);
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

std::string power_backend_name() { return pc_actions_description(current()); }

void enable_shutdown_privilege() {}

void close_kept_system_bus_for_testing() { pc::close_kept_system_bus(); }

std::expected<ActionRecord, ActionCode> lock_workstation() {
  switch (current().lock) {
    case PcActions::Lock::journal: return journal("lock");
    case PcActions::Lock::screen_saver: return pc::screen_saver_lock();
    case PcActions::Lock::logind: break;
  }
  auto locked = pc::logind_lock();
  if (locked) return locked;
  // logind refused, or has no session for this process (started outside the
  // login session): the desktop's screen saver locks the same screen.
  auto saver = pc::screen_saver_lock();
  if (saver) return *saver + " (logind: " + locked.error() + ")";
  return std::unexpected(not_there(saver.error()) ? locked.error() : saver.error());
}

std::expected<ActionRecord, ActionCode> initiate_shutdown(bool reboot) {
  if (!current().power_logind) return journal(reboot ? "restart" : "shutdown");
  return pc::logind_power(reboot ? "Reboot" : "PowerOff");
}

std::expected<ActionRecord, ActionCode> set_suspend_state(bool hibernate) {
  if (!current().power_logind) return journal(hibernate ? "hibernate" : "sleep");
  return pc::logind_power(hibernate ? "Hibernate" : "Suspend");
}

std::expected<void, ActionCode> shutdown_possible(bool reboot) {
  if (!current().power_logind) return {};
  return pc::logind_can(reboot ? "CanReboot" : "CanPowerOff");
}

std::expected<void, ActionCode> suspend_possible(bool hibernate) {
  if (!current().power_logind) return {};
  return pc::logind_can(hibernate ? "CanHibernate" : "CanSuspend");
}

std::expected<ActionRecord, std::string> press_key(std::uint8_t virtual_key) {
  int step = 0;
  switch (virtual_key) {
    case 0xAF: step = 1; break;
    case 0xAE: step = -1; break;
    case 0xAD: step = 0; break;
    default: return std::unexpected("Key " + std::to_string(virtual_key) + " is not a volume key.");
  }
  if (current().volume_pulse) return pc::pulse_volume(step);
  char buf[32];
  std::snprintf(buf, sizeof buf, "key 0x%02X", static_cast<unsigned>(virtual_key));
  if (auto r = journal_host_action(buf); !r)
    return std::unexpected("The action journal could not be written (" + std::to_string(r.error()) + ").");
  return ActionRecord();
}

std::expected<std::unique_ptr<MediaSession>, std::string> current_media_session() {
  if (current().media_mpris) return pc::mpris_current_session();
  const char* setting = std::getenv("HL_MEDIA_SESSION");
  if (setting != nullptr && std::string_view(setting) == "none")
    return std::unexpected(std::string("There is no current media session."));
  return pc::journalled_media_session();
}

}  // namespace hl::platform
