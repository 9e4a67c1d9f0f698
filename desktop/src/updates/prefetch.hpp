#pragma once

// Updates fetched ahead of time: the prefetch that checks, downloads and keeps
// the update in DOWNLOADED_UPDATE_SLOT (feature.hpp; with "hl:update-progress"
// events to the window), the marker file pending-update.txt that remembers the fetched
// version across starts, the start-up task that finishes an update an earlier
// run fetched, and the installs (now, or when the program quits).
//
// Event "hl:update-progress", by phase:
//   {"phase":"downloading","downloaded":0,"total":0,"version","body"}    before the request
//   {"phase":"downloading","downloaded":n,"total":t|0,"version","body"}  at most every 120 ms
//   {"phase":"installing","version","body"}                              after the last piece
//   {"phase":"error","message":"Download failed: <why>"}                 a failed download
// A download that fails (its signature included) is never kept or installed.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/updater.hpp"

namespace hl {

// An update fetched ahead of time, with its whole installer.
struct DownloadedUpdate {
  platform::Update update;
  std::string installer;
};
}  // namespace hl

namespace hl::updates {

// Its state (feature.hpp).
class UpdatesFeature;

inline constexpr std::chrono::milliseconds kProgressInterval{120};
inline constexpr std::chrono::milliseconds kStartupUpdateDelay{3'000};

// What a prefetch answers: {"available":false}, or the update description
// (update_info_json) of the update now in the slot.
struct FetchOutcome {
  bool ready = false;  // an update is in the slot
  std::string json;
};

// One at a time (the feature's UPDATE_RUN_LOCK). Errors: the updater's ("Updater not
// available: ..."), "Update check failed: <why>", "Download failed: <why>".
// Never installs.
std::expected<FetchOutcome, std::string> fetch_update_with_progress(UpdatesFeature& updates);

// Installs the fetched update (the process ends); "null" should the install
// ever return. Errors: "The update isn't downloaded yet. Check for updates
// again." and "Couldn't start the installer: <why>"; the slot is left empty.
std::expected<std::string, std::string> update_install_now(UpdatesFeature& updates);

// The quit paths: installs a fetched update without relaunch; failures are
// dropped and the caller goes on with its quit.
void install_downloaded_update(UpdatesFeature& updates);

// The start-up task: when pending-update.txt names a version newer than the
// running one, waits `delay`, fetches and installs it; when the running
// version has reached it, deletes the marker. Blocks; runs on a thread of its
// own.
void background_update_task(UpdatesFeature& updates, std::chrono::milliseconds delay = kStartupUpdateDelay);

// <local app data>/Harborlume/pending-update.txt; when that cannot be
// resolved, the account's own temporary folder takes its place, else the
// program's data folder (never the shared /tmp). Creates nothing.
std::filesystem::path pending_update_marker();

}  // namespace hl::updates
