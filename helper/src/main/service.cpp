/*
 * Runs the helper as a Windows service and turns service controls into work. service_main makes a
 * channel, publishes its sending end for the control handler, reports Running, then stays in
 * worker_loop until that returns and reports Stopped. Lock, unlock, wake and stop travel through
 * the channel to the worker, while the sleep and shutdown pushes are made on the handler's own
 * call. The shared sender is guarded by a mutex and must be set before the handler is registered.
 */
#include "main/service.hpp"

#include <mutex>

#include "core/encoding.hpp"
#include "main/log.hpp"
#include "main/settings.hpp"
#include "main/state.hpp"
#include "main/status_events.hpp"
#include "main/worker.hpp"
#include "platform/files.hpp"
#include "platform/service_manager.hpp"

namespace hl::helper {
namespace fs = std::filesystem;
namespace svc = platform::services;

namespace {

constexpr std::uint32_t kControlStop = 1;
constexpr std::uint32_t kErrorAddressInUse = 10048;
constexpr std::uint32_t kControlInterrogate = 4;
constexpr std::uint32_t kControlPowerEvent = 13;
constexpr std::uint32_t kControlSessionChange = 14;
constexpr std::uint32_t kControlPreshutdown = 15;
constexpr std::uint32_t kSessionLock = 7;
constexpr std::uint32_t kSessionUnlock = 8;
constexpr std::uint32_t kPowerSuspend = 4;
constexpr std::uint32_t kPowerResumeSuspend = 7;
constexpr std::uint32_t kPowerResumeAutomatic = 0x12;

// Rounds down to whole seconds: 1999 ms gives 1. A clock before 1970 gives 0, since a negative
// value would turn into a huge unsigned one.
std::uint64_t unix_seconds_now() {
  const std::int64_t ms = helper_clock().unix_millis();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

// Codes that the handler acknowledges without acting on them. The suspend and resume codes are
// absent because the handler deals with them before it asks here.
bool other_documented_power_event(std::uint32_t e) {
  return e == 0 || e == 2 || e == 6 || e == 9 || e == 10 || e == 11 || e == 0x8013;
}

// The registration context: the handler's own sending end, valid until the
// Stopped report has been made.
std::mutex g_context_mutex;
std::optional<WorkerChannel::Sender> g_handler_sender;  // guarded by g_context_mutex

}  // namespace

fs::path last_shutdown_path() { return state_dir() / "last_shutdown"; }

std::optional<std::uint64_t> parse_last_shutdown(std::string_view text) {
  std::string_view v = trim_unicode_space(text);
  if (v.starts_with('+')) v.remove_prefix(1);
  // 20 digits is the length of the largest 64-bit value. Leading zeros count towards it, a leading
  // plus sign does not.
  if (v.empty() || v.size() > 20) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so out never wraps. With out at 1844674407370955161, a next digit
    // of 5 gives exactly UINT64_MAX and passes, while 6 is refused.
    if (out > (UINT64_MAX - d) / 10) return std::nullopt;
    out = out * 10 + d;
  }
  return out;
}

// Without a config nothing is pushed or stamped, but the worker still gets its message. That
// message goes last, so the push and the stamp are done before the worker is told. The stamp is
// written whatever the push returned.
void pre_shutdown(const WorkerChannel::Sender& worker) {
  if (auto config = HELPER_CONFIG.get()) {
    const std::uint64_t now = unix_seconds_now();
    std::optional<std::uint64_t> last;
    if (auto bytes = platform::read_file(last_shutdown_path())) last = parse_last_shutdown(to_string(*bytes));
    // A stamp equal to or later than now counts as age 0 instead of wrapping round, and so
    // suppresses the push.
    const std::uint64_t since = last && *last < now ? now - *last : 0;
    if (last && since < static_cast<std::uint64_t>(kShutdownRepeatSeconds)) {
      write_helper_log("shutdown push suppressed (already sent one <10min ago, likely an update restart)");
    } else {
      (void)push_event(*config, "shutdown", std::chrono::seconds(3));
      (void)make_state_dir();
      (void)write_state_file(last_shutdown_path(), std::to_string(unix_seconds_now()));
    }
  }
  (void)worker.send(WorkerMessage{});
}

std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t event_type,
                                      const WorkerChannel::Sender& worker) {
  switch (control) {
    case kControlStop:
      (void)worker.send(WorkerMessage{});
      return kNoError;
    case kControlInterrogate:
      return kNoError;
    case kControlSessionChange:
      if (event_type == kSessionLock) (void)worker.send(WorkerMessage{"lock"});
      if (event_type == kSessionUnlock) (void)worker.send(WorkerMessage{"unlock"});
      // Lock and unlock also arrive here after queuing their message; the other session changes in
      // this range are only acknowledged.
      if (event_type >= 1 && event_type <= 11) return kNoError;
      return kCallNotImplemented;
    case kControlPowerEvent:
      // Windows can report both codes for one resume, and each queues its own "wake".
      if (event_type == kPowerResumeAutomatic || event_type == kPowerResumeSuspend) {
        (void)worker.send(WorkerMessage{"wake"});
        return kNoError;
      }
      if (event_type == kPowerSuspend) {
        // Sent from here so that it leaves before the PC sleeps.
        if (auto config = HELPER_CONFIG.get()) (void)push_event(*config, "sleep", std::chrono::seconds(2));
        return kNoError;
      }
      if (other_documented_power_event(event_type)) return kNoError;
      return kCallNotImplemented;
    case kControlPreshutdown:
      pre_shutdown(worker);
      return kNoError;
    default:
      return kCallNotImplemented;
  }
}

void service_main(std::vector<std::string>) {
  auto [channel, sender] = WorkerChannel::make();
  {
    // The sender has to be in place before registration, because a control may arrive as soon as
    // the handler is known.
    std::lock_guard lock(g_context_mutex);
    g_handler_sender.emplace(sender);
  }
  auto registered = svc::register_control_handler(kServiceName, [](std::uint32_t control, std::uint32_t event_type) {
    // Works on a copy so the mutex is free while the control is handled; a push can take seconds,
    // and service_main needs the same mutex to finish.
    const std::optional<WorkerChannel::Sender> handler_sender = [] {
      std::lock_guard lock(g_context_mutex);
      return g_handler_sender;
    }();
    if (!handler_sender) return kNoError;
    return service_control_handler(control, event_type, *handler_sender);
  });
  if (!registered) {
    std::lock_guard lock(g_context_mutex);
    g_handler_sender.reset();
    write_helper_log("service error: IO error in winapi call");
    return;
  }
  const svc::ServiceStatus running{.service_type = svc::SERVICE_WIN32_OWN_PROCESS,
                                   .current_state = svc::SERVICE_RUNNING,
                                   .controls_accepted = kControlsAccepted};
  if (!svc::set_service_status(running)) {
    write_helper_log("service error: IO error in winapi call");
    channel->drop_receiver();
    std::lock_guard lock(g_context_mutex);
    g_handler_sender.reset();
    return;
  }
  write_helper_log("service running");
  // Running has already been reported, so a false result here shows up as a stop with exit code
  // 10048, not as a failed start.
  const bool served = worker_loop(*channel);
  channel->drop_receiver();
  // A helper that could not serve says why it stopped: its port was in use.
  const svc::ServiceStatus stopped{.service_type = svc::SERVICE_WIN32_OWN_PROCESS,
                                   .current_state = svc::SERVICE_STOPPED,
                                   .win32_exit_code = served ? 0u : kErrorAddressInUse};
  if (svc::set_service_status(stopped)) {
    write_helper_log("service stopped");
  } else {
    write_helper_log("service error: IO error in winapi call");
  }
  std::lock_guard lock(g_context_mutex);
  g_handler_sender.reset();
}

}  // namespace hl::helper
