/*
 * Builds updaters for the feed in force and describes what they find as JSON for the window.
 * Settings always start from the stable feed; updater_for_channel swaps the endpoint list while
 * EARLY_ACCESS is set, and installer_updater leaves the list alone. Both build through make, so a
 * maker set on the UpdatesFeature takes effect in either path. Switching the channel changes the
 * shared flag first, then the stored setting, the fetched-update slot and the saved configuration.
 */
#include "updates/channel.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/version.hpp"
#include "logging/console.hpp"
#include "state/config.hpp"
#include "state/env.hpp"
#include "updates/feature.hpp"
#include "updates/prefetch.hpp"

namespace hl::updates {
namespace {

constexpr std::string_view kStablePath = "/releases/latest.json";
constexpr std::string_view kEarlyAccessPath = "/releases/beta.json";

// An empty maker tests false, and then the builder builds the updater itself.
UpdaterResult make(const UpdatesFeature& updates, const platform::UpdaterBuilder& builder) {
  if (updates.UPDATER_MAKER) return updates.UPDATER_MAKER(builder);
  return builder.build();
}

// A missing date becomes JSON null, so the "date" key is present in the reply either way.
nlohmann::json date_value(const std::optional<platform::UpdateDate>& date) {
  if (!date) return nullptr;
  return date_text(*date);
}

}  // namespace

std::string update_site() {
  // The feed paths begin with a slash, so all slashes at the end are dropped: "host//" becomes
  // "host", and the stable feed "host/releases/latest.json".
  std::string site = env_or_baked("HL_UPDATE_SITE", HL_BAKED_UPDATE_SITE);
  while (!site.empty() && site.back() == '/') site.pop_back();
  return site;
}

std::string stable_feed_url() { return update_site() + std::string(kStablePath); }
std::string early_access_feed_url() { return update_site() + std::string(kEarlyAccessPath); }

platform::UpdaterSettings configured_updater_settings(UpdatesFeature& updates) {
  platform::UpdaterSettings s;
  s.endpoints = {stable_feed_url()};
  // Keep environment_or_baked here, not the env_or_baked used for the site: the key may not come
  // from a dotenv file.
  s.public_key = environment_or_baked("HL_UPDATER_PUBKEY", HL_BAKED_UPDATER_PUBKEY);
  s.install_mode = "quiet";
  s.current_version = std::string(product_version());
  // Captures the feature by reference, so it must outlive these settings and whatever keeps a copy
  // of this callback.
  s.end_process = [&updates] {
    // app/ installs its tidy exit, which does not return; a test's may.
    if (auto exit = updates.INSTALLER_STARTED_EXIT.get()) return exit();
    // _Exit runs no exit handlers and need not flush stdio, so buffered output is written out
    // first.
    std::fflush(nullptr);
    std::_Exit(0);
  };
  return s;
}

UpdaterResult updater_for_channel(UpdatesFeature& updates) {
  platform::UpdaterBuilder builder(configured_updater_settings(updates));
  if (EARLY_ACCESS.load()) {
    // Only the early-access feed: the stable one is no fallback.
    if (auto replaced = builder.endpoints({early_access_feed_url()}); !replaced)
      return std::unexpected("Updater not available: " + replaced.error());
  }
  auto updater = make(updates, builder);
  if (!updater) return std::unexpected("Updater not available: " + updater.error());
  return updater;
}

// EARLY_ACCESS is not consulted: the endpoint list stays the stable one even on early access, so a
// check through this updater would not follow the channel.
UpdaterResult installer_updater(UpdatesFeature& updates) {
  auto updater = make(updates, platform::UpdaterBuilder(configured_updater_settings(updates)));
  if (!updater) return std::unexpected("Updater not available: " + updater.error());
  return updater;
}

bool set_early_access_updates(UpdatesFeature& updates, const AppState& state, bool on) {
  // One atomic step, so two switches can never both see the old value.
  if (EARLY_ACCESS.exchange(on) == on) return on;
  // Has to come before persist_settings, so that the file gets the new value.
  if (state.settings) state.settings->update([&](AppSettings& s) { s.early_access = on; });
  // A fetched update belongs to the channel it came from.
  updates.DOWNLOADED_UPDATE_SLOT.set(std::nullopt);
  persist_settings(state);
  const std::string line = std::string("🧪 Early access updates ") + (on ? "on" : "off");
  out_line(line);
  return on;
}

bool get_early_access_updates() { return EARLY_ACCESS.load(); }

std::expected<std::string, std::string> check_for_updates(UpdatesFeature& updates) {
  auto updater = updater_for_channel(updates);
  if (!updater) return std::unexpected(updater.error());
  // The result has two layers: the outer one holds the error of a failed check, the inner optional
  // is empty when there is nothing newer.
  auto found = (*updater)->check();
  if (!found) {
    err_line("❌ Update check failed: " + found.error());
    return std::unexpected("Update check failed: " + found.error());
  }
  if (!*found) {
    out_line("✅ App is up to date");
    return std::string(R"({"available":false})");
  }
  const platform::Update& update = **found;
  out_line("🔄 Update available: v" + update.version);
  nlohmann::json reply = {{"available", true},
                          {"version", update.version},
                          {"body", update.body.value_or("")},
                          {"date", date_value(update.date)}};
  // Notes may hold invalid UTF-8, on which a strict dump would throw; replace writes U+FFFD
  // instead. Keys come out in alphabetical order.
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string update_info_json(const platform::Update& update) {
  nlohmann::json reply = {{"available", true},
                          {"ready", true},
                          {"version", update.version},
                          {"body", update.body.value_or("")},
                          {"date", date_value(update.date)}};
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string date_text(const platform::UpdateDate& d) {
  std::string fraction = std::to_string(d.nanosecond);
  // Pads to nine digits so that the value reads as a decimal fraction, then trims zeros down to at
  // least one digit: 1000 ns becomes "000001000", then "000001"; 0 becomes "0".
  fraction.insert(0, 9 - std::min<std::size_t>(9, fraction.size()), '0');
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  // The sign is printed separately, so the divisions work on the magnitude: -28800 gives '-' and
  // 28800, printed as -08:00:00.
  const int offset = d.offset_seconds < 0 ? -d.offset_seconds : d.offset_seconds;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %u:%02u:%02u.%s %c%02d:%02d:%02d", d.year, d.month, d.day, d.hour,
                d.minute, d.second, fraction.c_str(), d.offset_seconds < 0 ? '-' : '+', offset / 3600,
                (offset / 60) % 60, offset % 60);
  return buf;
}

}  // namespace hl::updates
