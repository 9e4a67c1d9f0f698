/*
 * Writes PC actions to a log instead of carrying them out: lock, power, volume and media commands
 * each become one line with a UTC time. The pc::Journal classes turn an action into a short text
 * and pass it to journal_host_action, which alone opens and writes the file. When the line cannot
 * be written the action fails, and the errno value reaches the caller as a number or as message
 * text.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include "pc_actions.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/power.hpp"
#include "utc_text.hpp"

namespace hl::platform {
namespace fs = std::filesystem;

namespace {

// Reports itself as playing at all times, whatever was journalled before.
class JournalledMediaSession final : public MediaSession {
 public:
  std::expected<bool, std::string> try_skip_next() override { return act("media next"); }
  std::expected<bool, std::string> try_skip_previous() override { return act("media previous"); }
  std::expected<bool, std::string> try_toggle_play_pause() override { return act("media play/pause"); }
  std::expected<int, std::string> playback_status() override { return kPlaying; }
  std::expected<bool, std::string> try_pause() override { return act("media pause"); }
  std::expected<bool, std::string> try_play() override { return act("media play"); }

 private:
  static std::expected<bool, std::string> act(std::string_view what) {
    if (auto r = journal_host_action(what); !r)
      return std::unexpected(std::system_category().message(static_cast<int>(r.error())));
    return true;
  }
};

std::expected<ActionRecord, ActionCode> journal(std::string_view action) {
  // The action code is the errno value in decimal, so a denied open gives "13".
  if (auto r = journal_host_action(action); !r) return std::unexpected(std::to_string(r.error()));
  return ActionRecord();
}

std::string_view power_word(pc::PowerStep step) {
  switch (step) {
    case pc::PowerStep::power_off: return "shutdown";
    case pc::PowerStep::reboot: return "restart";
    case pc::PowerStep::suspend: return "sleep";
    case pc::PowerStep::hibernate: return "hibernate";
  }
  // Reached only by a value that is none of the enumerators.
  return "shutdown";
}

}  // namespace

std::expected<ActionRecord, ActionCode> pc::JournalLock::lock() { return journal("lock"); }

std::expected<ActionRecord, ActionCode> pc::JournalPower::act(PowerStep step) { return journal(power_word(step)); }

// The first argument is not recorded. The key is written as two upper-case hex digits, so 0xAF
// gives "key 0xAF", well within the buffer.
std::expected<ActionRecord, std::string> pc::JournalVolume::step(int, std::uint8_t key) {
  char line[32];
  std::snprintf(line, sizeof line, "key 0x%02X", static_cast<unsigned>(key));
  if (auto r = journal_host_action(line); !r)
    return std::unexpected("The action journal could not be written (" + std::to_string(r.error()) + ").");
  return ActionRecord();
}

std::expected<std::unique_ptr<MediaSession>, std::string> pc::JournalMedia::current_session() {
  // Read on each call, so a change of the variable takes effect at the next request for a session.
  const char* setting = std::getenv("HL_MEDIA_SESSION");
  if (setting != nullptr && std::string_view(setting) == "none")
    return std::unexpected(std::string("There is no current media session."));
  return std::make_unique<JournalledMediaSession>();
}

fs::path host_actions_log_path() {
  // Falls back from the local data folder to the temporary folder and then to /tmp, so there is a
  // path in every case.
  auto base = local_app_data_dir();
  if (!base) base = temp_dir();
  return base.value_or(fs::path("/tmp")) / "Harborlume" / "host-actions.log";
}

std::expected<void, HostCode> journal_host_action(std::string_view action) {
  // One write(2) per line on an O_APPEND descriptor keeps lines from threads
  // and processes whole; the mutex only keeps this process's lines in order.
  static std::mutex order;
  std::lock_guard lock(order);
  fs::path path = host_actions_log_path();
  (void)make_private_dirs(path.parent_path());  // a failure shows in the open below
  // Opened anew for each line, so a log that was removed in between is created again, with access
  // for its owner only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(static_cast<HostCode>(errno));
  std::string line = utc_now_text() + " " + std::string(action) + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  // close may overwrite errno, so it is kept first.
  int err = errno;
  ::close(fd);
  // A short write sets no errno and is reported as EIO.
  if (n != static_cast<ssize_t>(line.size())) return std::unexpected(static_cast<HostCode>(n < 0 ? err : EIO));
  return {};
}

}  // namespace hl::platform
