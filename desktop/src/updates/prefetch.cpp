/*
 * Checks for an update, downloads its installer into DOWNLOADED_UPDATE_SLOT and installs it on
 * request, on quit or at the next start. fetch_update_with_progress fills the slot under
 * UPDATE_RUN_LOCK and leaves the version in a marker file. The installs here empty the slot with
 * one exchange, so two of them can't take the same download. The installer is held in memory only,
 * so background_update_task uses the marker just to decide whether to fetch again, and then
 * installs.
 */
#include "updates/prefetch.hpp"

#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/version.hpp"
#include "lib/globals.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "updates/channel.hpp"
#include "updates/feature.hpp"

namespace hl::updates {
namespace fs = std::filesystem;

namespace {

// Compact, on one line. Text that is not valid UTF-8, such as in release notes, gets replacement
// characters; the library's default handler would throw instead.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void emit_progress(const nlohmann::json& payload) { emit_event("hl:update-progress", dump(payload)); }

// Failures of both steps are ignored: the marker only saves a download at
// the next start.
void write_marker(const std::string& version) {
  const fs::path marker = pending_update_marker();
  if (!platform::make_dirs(marker.parent_path())) return;
  (void)platform::write_file_atomic(marker, std::string_view(version));
}

// Takes the update by value: the slot is already empty, so when no updater can be made or the
// install fails, the download is gone.
void install_taken(UpdatesFeature& updates, DownloadedUpdate taken) {
  auto updater = installer_updater(updates);
  if (!updater) return;
  (void)(*updater)->install(taken.update, taken.installer);
}

}  // namespace

fs::path pending_update_marker() {
  constexpr const char* kMarker = "pending-update.txt";
  if (auto local = platform::local_app_data_dir()) return *local / "Harborlume" / kMarker;
  // The temporary folder that stands in is the account's own, as %TEMP% is:
  // /tmp is shared by every account, and a marker there could be anyone's.
  if (auto own_temp = platform::user_temp_dir()) return *own_temp / "Harborlume" / kMarker;
  return platform::harborlume_data_dir() / kMarker;
}

std::expected<FetchOutcome, std::string> fetch_update_with_progress(UpdatesFeature& updates) {
  // Held across the check and the download. A second caller waits here, then makes its own check
  // and normally finds the version in the slot.
  std::lock_guard run(updates.UPDATE_RUN_LOCK);
  auto updater = updater_for_channel(updates);
  if (!updater) return std::unexpected(updater.error());
  auto found = (*updater)->check();
  if (!found) return std::unexpected("Update check failed: " + found.error());
  // The outer level is failure, the inner one whether there is an update. Nothing offered is a
  // success with ready false, and it empties the slot but leaves the marker.
  if (!*found) {
    updates.DOWNLOADED_UPDATE_SLOT.set(std::nullopt);
    return FetchOutcome{false, R"({"available":false})"};
  }
  platform::Update update = std::move(**found);

  // The offered version is already here: nothing to fetch.
  auto held = updates.DOWNLOADED_UPDATE_SLOT.read([&](const std::optional<DownloadedUpdate>& slot) -> std::optional<std::string> {
    // Compares for equality, not order: any other version, even a lower one, is downloaded. The
    // answer describes the held update, not the one just offered.
    if (slot && slot->update.version == update.version) return update_info_json(slot->update);
    return std::nullopt;
  });
  if (held) return FetchOutcome{true, std::move(*held)};

  const std::string version = update.version;
  const std::string body = update.body.value_or("");
  emit_progress({{"phase", "downloading"}, {"downloaded", 0}, {"total", 0}, {"version", version}, {"body", body}});

  std::uint64_t downloaded = 0;
  // Counts from the event above, so pieces in the first 120 ms are added up but not reported. With
  // pieces at 0, 70, 140, 210 and 280 ms, those at 140 and 280 send an event.
  auto last_event = std::chrono::steady_clock::now();
  auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
    downloaded += length;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_event < kProgressInterval) return;
    last_event = now;
    emit_progress({{"phase", "downloading"},
                   {"downloaded", downloaded},
                   {"total", total.value_or(0)},
                   {"version", version},
                   {"body", body}});
  };
  auto on_finished = [&] { emit_progress({{"phase", "installing"}, {"version", version}, {"body", body}}); };

  auto installer = (*updater)->download(update, on_chunk, on_finished);
  if (!installer) {
    // The slot and the marker keep what they held; the page learns why.
    const std::string error = "Download failed: " + installer.error();
    emit_progress({{"phase", "error"}, {"message", error}});
    return std::unexpected(error);
  }

  // The description must be built before update is moved into the slot below.
  FetchOutcome outcome{true, update_info_json(update)};
  write_marker(version);
  updates.DOWNLOADED_UPDATE_SLOT.set(DownloadedUpdate{std::move(update), std::move(*installer)});
  return outcome;
}

std::expected<std::string, std::string> update_install_now(UpdatesFeature& updates) {
  // Taken before the install is tried, so after a failure the page has to fetch the update again.
  auto taken = updates.DOWNLOADED_UPDATE_SLOT.exchange(std::nullopt);
  if (!taken) return std::unexpected("The update isn't downloaded yet. Check for updates again.");
  auto updater = installer_updater(updates);
  if (!updater) return std::unexpected("Couldn't start the installer: " + updater.error());
  if (auto started = (*updater)->install(taken->update, taken->installer); !started)
    return std::unexpected("Couldn't start the installer: " + started.error());
  return std::string("null");
}

void install_downloaded_update(UpdatesFeature& updates) {
  auto taken = updates.DOWNLOADED_UPDATE_SLOT.exchange(std::nullopt);
  if (!taken) return;
  // Quitting: the program is not started again afterwards.
  taken->update.relaunch = false;
  install_taken(updates, std::move(*taken));
}

void background_update_task(UpdatesFeature& updates, std::chrono::milliseconds delay) {
  const fs::path marker = pending_update_marker();
  auto bytes = platform::read_file(marker);
  if (!bytes) return;
  const std::string text = to_string(*bytes);
  if (!is_valid_utf8(text)) return;  // not ours to act on, nor to delete
  // Written as "not newer" so that an equal version is covered too: running 1.0.1, a marker of
  // 1.0.1 or 1.0.0 is deleted, one of 1.0.2 goes on.
  if (!(platform::parse_version(text) > platform::parse_version(product_version()))) {
    std::error_code ec;
    // The error code form does not throw; a marker that can't be deleted is simply looked at again
    // at the next start.
    fs::remove(marker, ec);
    return;
  }
  std::this_thread::sleep_for(delay);
  auto fetched = fetch_update_with_progress(updates);
  if (!fetched || !fetched->ready) return;  // the marker stays for the next start
  auto taken = updates.DOWNLOADED_UPDATE_SLOT.exchange(std::nullopt);
  // The run lock is already released, so the page's install or a quit may have emptied the slot in
  // between. Here relaunch stays as the updater set it.
  if (taken) install_taken(updates, std::move(*taken));
}

}  // namespace hl::updates
