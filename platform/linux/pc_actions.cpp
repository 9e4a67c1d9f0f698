// Which service carries each PC action, chosen per facility (again whenever
// the watch sees the session change), the one place a choice becomes the
// services that carry it (services_for), and the actions handed to them.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pc_actions.hpp"
#include "platform/power.hpp"

namespace hl::platform {
namespace {

std::mutex CHOICE_LOCK;
std::optional<PcActions> CHOICE;  // guarded by CHOICE_LOCK; set by take_choice
pc::PcServices SERVICES;          // guarded by CHOICE_LOCK; CHOICE's services

}  // namespace

namespace pc {

bool journal_asked() {
  const char* v = std::getenv("HL_PC_ACTIONS");
  return v != nullptr && std::string_view(v) == "journal";
}

}  // namespace pc

namespace {

// The services of the current choice (choosing first, before the first choice).
pc::PcServices current_services() {
  {
    std::lock_guard lock(CHOICE_LOCK);
    if (CHOICE) return SERVICES;
  }
  choose_pc_actions();
  std::lock_guard lock(CHOICE_LOCK);
  return SERVICES;
}

PcActions current() {
  {
    std::lock_guard lock(CHOICE_LOCK);
    if (CHOICE) return *CHOICE;
  }
  return choose_pc_actions();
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

PcServices services_for(const PcActions& c) {
  PcServices s;
  switch (c.lock) {
    case PcActions::Lock::logind: s.lock = std::make_shared<LogindLock>(); break;
    case PcActions::Lock::screen_saver: s.lock = std::make_shared<ScreenSaverLock>(); break;
    case PcActions::Lock::journal: s.lock = std::make_shared<JournalLock>(); break;
  }
  // A service that went away after it was chosen stays chosen (its calls
  // fail with the reason) until the watch sees it back.
  if (c.power_logind) {
    s.power = std::make_shared<LogindPower>();
  } else {
    s.power = std::make_shared<JournalPower>();
  }
  if (c.volume_pulse) {
    s.volume = std::make_shared<PulseVolume>();
  } else {
    s.volume = std::make_shared<JournalVolume>();
  }
  if (c.media_mpris) {
    s.media = std::make_shared<MprisMedia>();
  } else {
    s.media = std::make_shared<JournalMedia>();
  }
  return s;
}

void take_choice(const PcActions& c) {
  PcServices services = services_for(c);
  std::lock_guard lock(CHOICE_LOCK);
  CHOICE = c;
  SERVICES = std::move(services);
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

std::expected<ActionRecord, ActionCode> lock_workstation() { return current_services().lock->lock(); }

std::expected<ActionRecord, ActionCode> initiate_shutdown(bool reboot) {
  return current_services().power->act(reboot ? pc::PowerStep::reboot : pc::PowerStep::power_off);
}

std::expected<ActionRecord, ActionCode> set_suspend_state(bool hibernate) {
  return current_services().power->act(hibernate ? pc::PowerStep::hibernate : pc::PowerStep::suspend);
}

std::expected<void, ActionCode> shutdown_possible(bool reboot) {
  return current_services().power->possible(reboot ? pc::PowerStep::reboot : pc::PowerStep::power_off);
}

std::expected<void, ActionCode> suspend_possible(bool hibernate) {
  return current_services().power->possible(hibernate ? pc::PowerStep::hibernate : pc::PowerStep::suspend);
}

std::expected<ActionRecord, std::string> press_key(std::uint8_t virtual_key) {
  int step = 0;
  switch (virtual_key) {
    case 0xAF: step = 1; break;
    case 0xAE: step = -1; break;
    case 0xAD: step = 0; break;
    default: return std::unexpected("Key " + std::to_string(virtual_key) + " is not a volume key.");
  }
  return current_services().volume->step(step, virtual_key);
}

std::expected<std::unique_ptr<MediaSession>, std::string> current_media_session() {
  return current_services().media->current_session();
}

}  // namespace hl::platform
