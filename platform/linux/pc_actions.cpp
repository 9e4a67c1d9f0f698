// Which service carries each PC action, chosen once per facility, and the
// actions themselves sent to it (or to the journal).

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

bool journal_asked() {
  const char* v = std::getenv("HL_PC_ACTIONS");
  return v != nullptr && std::string_view(v) == "journal";
}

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

PcActions choose_pc_actions() {
  PcActions c;
  if (journal_asked()) {
    c.lock_why = c.power_why = c.media_why = c.volume_why = "HL_PC_ACTIONS=journal";
  } else {
    c.power_why = pc::logind_missing();
    c.power_logind = c.power_why.empty();
    if (c.power_logind) {
      c.lock = PcActions::Lock::logind;
    } else if (pc::screen_saver_available()) {
      c.lock = PcActions::Lock::screen_saver;
    } else {
      c.lock_why = c.power_why;
    }
    c.media_why = pc::mpris_missing();
    c.media_mpris = c.media_why.empty();
    c.volume_why = pc::pulse_missing();
    c.volume_pulse = c.volume_why.empty();
  }
  std::lock_guard lock(CHOICE_LOCK);
  CHOICE = c;
  return c;
}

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
  if (c.power_logind) {
    parts.emplace_back("logind");
  } else {
    if (c.lock == PcActions::Lock::screen_saver) parts.emplace_back("screen saver (lock)");
    parts.push_back(std::string(lock_journal ? "lock and power" : "power") + ": journal (" + c.power_why + ")");
  }
  parts.push_back(c.media_mpris ? std::string("MPRIS") : "media: journal (" + c.media_why + ")");
  parts.push_back(c.volume_pulse ? std::string("PulseAudio") : "volume: journal (" + c.volume_why + ")");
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
