#pragma once

// What updates serves, as app/ registers it: the page's update commands, the
// start-up task that finishes an update fetched by an earlier run, and the
// install of a fetched update on the quit paths. What it keeps lives in one
// UpdatesFeature, which the program makes once (app/features.cpp) and hands
// to each of them.

#include <functional>
#include <mutex>
#include <optional>

#include "core/global.hpp"
#include "lib/page_command.hpp"
#include "updates/channel.hpp"
#include "updates/prefetch.hpp"

namespace hl::updates {

// The updates' state. Each value has its own lock, held only while it is
// copied in or out; UPDATE_RUN_LOCK is held by a prefetch from its start to
// its return, and is taken before any of them.
class UpdatesFeature {
 public:
  // What builds an updater from its builder: empty, the real one; a test's
  // scripted updater (testing/scripted_test.hpp) otherwise.
  explicit UpdatesFeature(UpdaterMaker updater_maker = {}) : UPDATER_MAKER(std::move(updater_maker)) {}
  UpdatesFeature(const UpdatesFeature&) = delete;
  UpdatesFeature& operator=(const UpdatesFeature&) = delete;

  // The fetched update, or none. Filled only by the prefetch; emptied by a
  // check that finds nothing, a channel switch and every install (taking it).
  Global<std::optional<DownloadedUpdate>> DOWNLOADED_UPDATE_SLOT;

  // How the process ends once an installer has been started; app/ installs
  // its tidy exit (set_installer_started_exit). Empty: the process exits
  // with code 0.
  Global<std::function<void()>> INSTALLER_STARTED_EXIT;

  // Set once, so read without a lock.
  const UpdaterMaker UPDATER_MAKER;

  // One prefetch at a time: held from its start to its return (a second waits).
  std::mutex UPDATE_RUN_LOCK;
};

PageCommands commands(UpdatesFeature& updates);

// Starts the "update task" thread (background_update_task).
void spawn_update_task(UpdatesFeature& updates);

// The quit paths' step: installs a fetched update (no relaunch); the process
// then ends there. Without one, or when it fails, returns.
void install_on_quit(UpdatesFeature& updates);

// How the process ends once an installer has started (app/ passes its tidy
// exit; it must not return).
void set_installer_started_exit(UpdatesFeature& updates, std::function<void()> exit);

}  // namespace hl::updates
