#include "main/worker.hpp"

#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "main/ipc_server.hpp"
#include "main/log.hpp"
#include "main/settings.hpp"
#include "main/status_events.hpp"
#include "queue/queued_commands.hpp"
#include "winsys/setup.hpp"

namespace hl::helper {

namespace {

// What the start steps run beside the loop: the online announcement and the
// IPC listener. Both read the program's statics (the clock, the
// configuration, the log's folder), so both are ended and waited for when
// the loop ends, before the statics go at exit.
struct Background {
  std::mutex mutex;
  std::jthread announcer;                  // guarded by mutex
  std::shared_ptr<IpcServer> server;       // guarded by mutex
  std::thread serving;                     // guarded by mutex
};
Background& background() {
  static auto* b = new Background;  // never destroyed: a stop may come from any thread at any time
  return *b;
}

void stop_background() {
  std::jthread announcer;
  std::shared_ptr<IpcServer> server;
  std::thread serving;
  {
    std::lock_guard lock(background().mutex);
    announcer = std::move(background().announcer);
    server = std::move(background().server);
    serving = std::move(background().serving);
  }
  announcer.request_stop();
  if (server) server->stop();
  if (announcer.joinable()) announcer.join();
  if (serving.joinable()) serving.join();
}

bool start_worker_state() {
  migrate_legacy_state();
  reload_config();
  if (auto key = read_queue_key_file()) {
    QUEUE_KEY.set(std::move(key));
    write_helper_log("queue key loaded");
  } else {
    QUEUE_KEY.set(std::nullopt);
  }
  if (auto credential = read_credential_file()) {
    DEVICE_CREDENTIAL.set(std::move(credential));
    write_helper_log("device credential loaded");
  } else {
    DEVICE_CREDENTIAL.set(std::nullopt);
  }
  load_ipc_token_rules();
  auto server = bind_ipc_server();
  if (!server) return false;
  apply_start_type();
  stop_background();  // a loop run before this one in the same process (tests)
  auto listening = std::make_shared<IpcServer>(std::move(*server));
  std::lock_guard lock(background().mutex);
  background().announcer = std::jthread([](std::stop_token stop) { announce_online(stop); });
  background().server = listening;
  background().serving = std::thread([listening] { listening->serve(); });
  return true;
}

// Handles one word from the control handler.
void take_word(const std::string& word, const WorkerSteps& steps) {
  if (is_wake_event(word)) touch_app_contact();
  steps.push_event_once(word);
}

}  // namespace

WorkerSteps default_worker_steps() {
  return WorkerSteps{
      .start = start_worker_state,
      .push_event_once = [](std::string_view word) { (void)push_event_once(word); },
      .reload =
          [] {
            reload_config();
            apply_start_type();
          },
      .poll = [](const HelperConfig& config,
                 const std::string& secret) { poll_queued_commands(api_base(), config, secret); },
      .stop = stop_background,
  };
}

bool is_wake_event(std::string_view word) { return word == "wake"; }

namespace {

bool run_loop(WorkerChannel& events, const WorkerSteps& steps);

}  // namespace

bool worker_loop(WorkerChannel& events, const WorkerSteps& steps) {
  if (!steps.start()) return false;
  const bool ended = run_loop(events, steps);
  if (steps.stop) steps.stop();
  return ended;
}

namespace {

bool run_loop(WorkerChannel& events, const WorkerSteps& steps) {
  HelperClock& clock = helper_clock();
  MonoTime last_pass = clock.now();
  MonoTime last_load = last_pass;
  std::optional<std::int64_t> seen_mtime = config_mtime();

  for (;;) {
    // Words that are already waiting.
    while (auto m = events.try_receive()) {
      if (!m->word) return true;
      take_word(*m->word, steps);
    }
    // A pass far later than the last one (the PC slept): the desktop program
    // is given time to speak again.
    MonoTime now = clock.now();
    if (now - last_pass > kPassGap) touch_app_contact();
    last_pass = now;
    // The desktop program has gone.
    const auto contact = APP_CONTACT.get();
    if (contact && now - *contact > kAppSilence) {
      write_helper_log("app silent for 30s - it's not running anymore, stopping with it");
      return true;
    }
    // helper.json changed, or a minute passed.
    if (now - last_load > kConfigReload || config_mtime() != seen_mtime) {
      steps.reload();
      last_load = clock.now();
      seen_mtime = config_mtime();
    }
    // The poll, while the desktop program does not answer.
    const auto fresh = APP_CONTACT.get();
    const bool app_answering = fresh && clock.now() - *fresh < kPollGate;
    if (!app_answering) {
      if (auto config = HELPER_CONFIG.get(); config && !config->pc_uuid.empty())
        if (auto secret = device_secret_for(config->pc_uuid)) steps.poll(*config, *secret);
    }
    // The next event, or 10 s.
    WorkerMessage message;
    switch (clock.wait(events, kEventWait, message)) {
      case WorkerChannel::Receive::message:
        if (!message.word) return true;
        take_word(*message.word, steps);
        break;
      case WorkerChannel::Receive::closed:
        return true;
      case WorkerChannel::Receive::timed_out:
        break;
    }
  }
}

}  // namespace

}  // namespace hl::helper
