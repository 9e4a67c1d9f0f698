#pragma once

// The services behind platform/power.hpp. Each facility (the lock, power,
// the volume keys, the media session) is an interface with a named
// implementation per service, in that service's file: logind and the screen
// saver (pc_logind.cpp), PulseAudio (pc_pulse.cpp), MPRIS (pc_mpris.cpp), the
// action journal (power_journal.cpp). pc_actions.cpp picks one per facility
// from the choice (services_for), in one place, and pc_watch.cpp follows the
// session to choose again.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/power.hpp"

namespace hl::platform::pc {

// What carries the lock.
class LockService {
 public:
  virtual ~LockService() = default;
  virtual std::expected<ActionRecord, ActionCode> lock() = 0;
};

enum class PowerStep { power_off, reboot, suspend, hibernate };

// What carries the power actions, and says beforehand whether one can be.
class PowerService {
 public:
  virtual ~PowerService() = default;
  virtual std::expected<ActionRecord, ActionCode> act(PowerStep step) = 0;
  virtual std::expected<void, ActionCode> possible(PowerStep step) = 0;
};

// What carries the volume keys: one step up (+1) or down (-1), or mute
// toggled (0); `key` names the key for a record of it.
class VolumeService {
 public:
  virtual ~VolumeService() = default;
  virtual std::expected<ActionRecord, std::string> step(int step, std::uint8_t key) = 0;
};

// Where the current media session comes from.
class MediaService {
 public:
  virtual ~MediaService() = default;
  virtual std::expected<std::unique_ptr<MediaSession>, std::string> current_session() = 0;
};

// logind's LockSession of the session this process runs in (GetSessionByPID,
// else the user's display session); where logind refuses or has no session
// for it, the screen saver's Lock, which locks the same screen (pc_logind.cpp).
class LogindLock final : public LockService {
 public:
  std::expected<ActionRecord, ActionCode> lock() override;
};
// Lock on org.freedesktop.ScreenSaver (pc_logind.cpp).
class ScreenSaverLock final : public LockService {
 public:
  std::expected<ActionRecord, ActionCode> lock() override;
};
// PowerOff, Reboot, Suspend, Hibernate, not interactive, hibernate asking
// CanHibernate first; possible: CanPowerOff, CanReboot, CanSuspend,
// CanHibernate, success unless "no" or "na" ("CanSuspend na") or not there
// ("no system bus", "no logind") (pc_logind.cpp).
class LogindPower final : public PowerService {
 public:
  std::expected<ActionRecord, ActionCode> act(PowerStep step) override;
  std::expected<void, ActionCode> possible(PowerStep step) override;
};
// The default sink through libpulse; the error says why the sound server did
// not take it (pc_pulse.cpp).
class PulseVolume final : public VolumeService {
 public:
  std::expected<ActionRecord, std::string> step(int step, std::uint8_t key) override;
};
// The MPRIS player that is playing, else the one seen playing last, else a
// paused one (pc_mpris.cpp).
class MprisMedia final : public MediaService {
 public:
  std::expected<std::unique_ptr<MediaSession>, std::string> current_session() override;
};

// The action journal's, for each facility: the action appended with its time,
// done unless the journal cannot be written (power_journal.cpp).
class JournalLock final : public LockService {
 public:
  std::expected<ActionRecord, ActionCode> lock() override;
};
class JournalPower final : public PowerService {
 public:
  std::expected<ActionRecord, ActionCode> act(PowerStep step) override;
  std::expected<void, ActionCode> possible(PowerStep) override { return {}; }
};
class JournalVolume final : public VolumeService {
 public:
  std::expected<ActionRecord, std::string> step(int step, std::uint8_t key) override;
};
// $HL_MEDIA_SESSION=none stands for "no media application running".
class JournalMedia final : public MediaService {
 public:
  std::expected<std::unique_ptr<MediaSession>, std::string> current_session() override;
};

// The service of each facility.
struct PcServices {
  std::shared_ptr<LockService> lock;
  std::shared_ptr<PowerService> power;
  std::shared_ptr<VolumeService> volume;
  std::shared_ptr<MediaService> media;
};
// The one place a choice becomes services.
PcServices services_for(const PcActions& chosen);

// Empty when logind answers on the system bus, else why not ("no system bus",
// "no logind").
std::string logind_missing();
// True when the session bus has the screen saver's name.
bool screen_saver_available();
// Closes the system bus connection logind's services keep, waiting until it
// is closed.
void close_kept_system_bus();

// Empty when a sound server answers, else why not ("no sound server", "no
// runtime folder").
std::string pulse_missing();
// Empty when the client may look for a sound server, else why not: without
// PULSE_SERVER and XDG_RUNTIME_DIR, libpulse would make a folder of the
// user's in the shared temporary folder.
std::string pulse_runtime_missing();

// Empty when the session bus answers, else why not.
std::string mpris_missing();

// What the session offers now, for the choice: each why empty where the
// service answers.
struct Seen {
  std::string logind_why;     // "no system bus", "no logind"
  bool screen_saver = false;  // the screen saver's name on the session bus
  std::string session_why;    // "no session bus"
  std::string sound_why;      // "no sound server", "no runtime folder"
};
Seen probe_session();
// The choice for what is seen; `before`, the choice until now, keeps a
// facility that was served by its service on it (refused, with the why)
// instead of falling to the journal.
PcActions decide(const Seen& seen, const PcActions* before);
// Makes the choice, and its services (services_for), the ones the actions use.
void take_choice(const PcActions& chosen);
// True when HL_PC_ACTIONS=journal keeps every facility in the journal.
bool journal_asked();

}  // namespace hl::platform::pc
