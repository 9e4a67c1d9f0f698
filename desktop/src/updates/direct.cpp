/*
 * Takes an update from check to started installer in one call, and separately reads the stable
 * feed's notes. One updater serves the check, the download and the install, and the first stage to
 * fail ends the call with a text naming it. Received pieces become progress events on the way.
 * release_notes uses no updater: it fetches the feed over HTTP and copies two values out.
 */
#include "updates/direct.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "http/http.hpp"
#include "lib/globals.hpp"
#include "logging/console.hpp"
#include "platform/updater.hpp"
#include "updates/channel.hpp"
#include "updates/feature.hpp"

namespace hl::updates {

std::uint32_t download_percentage(std::uint64_t downloaded, std::uint64_t total) {
  if (total == 0) return 0;
  // Not capped at 100: 1 of 3 gives 33, and 5000 of 1000 gives 500.
  const double share = std::trunc(static_cast<double>(downloaded) / static_cast<double>(total) * 100.0);
  if (!(share > 0)) return 0;
  // Converting a double beyond the target's range is undefined behaviour, so the clamp comes
  // before the cast. The largest 64-bit count over a total of 1 gives about 1.8e21.
  if (share >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(share);
}

std::expected<std::string, std::string> download_and_install_update(UpdatesFeature& updates) {
  auto updater = updater_for_channel(updates);
  if (!updater) return std::unexpected(updater.error());
  auto found = (*updater)->check();
  if (!found) return std::unexpected("Update check failed: " + found.error());
  if (!*found) return std::unexpected("No update available");
  const platform::Update& update = **found;

  out_line("📥 Downloading update v" + update.version + "...");
  std::uint64_t downloaded = 0;
  // Holds downloaded by reference and adds up the pieces, since each call brings only its own
  // length. Without an announced size the total is sent as 0, which also keeps the percentage at
  // 0.
  auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> announced) {
    downloaded += length;
    const std::uint64_t total = announced.value_or(0);
    nlohmann::json progress = {
        {"downloaded", downloaded}, {"total", total}, {"percentage", download_percentage(downloaded, total)}};
    emit_event("update-progress", progress.dump());
  };
  auto on_finished = [] { out_line("✅ Update downloaded, preparing to install..."); };
  auto installer = (*updater)->download(update, on_chunk, on_finished);
  if (!installer) return std::unexpected("Download/install failed: " + installer.error());
  // A started installer may end the process through the settings' end_process, so the lines below
  // run only if install returns.
  if (auto started = (*updater)->install(update, *installer); !started)
    return std::unexpected("Download/install failed: " + started.error());
  out_line("✅ Update installed - app will restart");
  return std::string(R"({"message":"Update installed, restarting...","success":true})");
}

std::expected<std::string, std::string> release_notes() {
  // Always the stable feed, whatever the channel.
  http::HttpRequest request;
  request.url = stable_feed_url();
  // The feed is read only where the updater would read it.
  if (auto secured = platform::secured_address(request.url); !secured) return std::unexpected(secured.error());
  request.timeout = kReleaseNotesTimeout;
  request.max_body = 1024 * 1024;
  auto response = http::send(request);
  if (!response) return std::unexpected(response.error());
  // The status is not looked at: an error page in JSON is read like a feed, while an HTML one is
  // discarded here and reported.
  nlohmann::json feed = nlohmann::json::parse(response->body, nullptr, /*allow_exceptions=*/false);
  if (feed.is_discarded()) return std::unexpected("The release feed at " + request.url + " did not answer with JSON.");
  nlohmann::json reply = {{"version", nullptr}, {"notes", nullptr}};
  // JSON that is not an object, such as an array, leaves both values null. Found values are copied
  // with their type, so notes may be a string or an object.
  if (feed.is_object()) {
    if (auto v = feed.find("version"); v != feed.end()) reply["version"] = *v;
    if (auto n = feed.find("notes"); n != feed.end()) reply["notes"] = *n;
  }
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace hl::updates
