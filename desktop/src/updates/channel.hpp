#pragma once

// The update channel (stable, or early access), the updater built for it, the
// stand-alone check and the description of a fetched update for the window.
//
// The stable channel is the configured feed, <update site>/releases/latest.json;
// early access replaces it with <update site>/releases/beta.json. The update
// site is the setting HL_UPDATE_SITE; the key every installer is checked
// against is the build setting HL_UPDATER_PUBKEY (which the process
// environment may replace, never a dotenv file).

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "lib/app_state.hpp"
#include "platform/updater.hpp"

namespace hl::updates {

// Its state (feature.hpp).
class UpdatesFeature;

// The update site's base address, without a trailing slash.
std::string update_site();
std::string stable_feed_url();
std::string early_access_feed_url();

// The application configuration's updater settings: the stable feed, the
// update key, the install mode "quiet", the running version, and the exit
// that ends the process once an installer has started (INSTALLER_STARTED_EXIT).
platform::UpdaterSettings configured_updater_settings(UpdatesFeature& updates);

using UpdaterResult = std::expected<std::unique_ptr<platform::Updater>, std::string>;

// A new updater for the current channel; EARLY_ACCESS is read once. Errors:
// "Updater not available: <why>".
UpdaterResult updater_for_channel(UpdatesFeature& updates);

// An updater that can install a fetched update (the configured settings).
UpdaterResult installer_updater(UpdatesFeature& updates);

// Switches the channel; returns `on`. A change is saved in config.json, drops
// a fetched update and is logged; the value already in force changes nothing.
bool set_early_access_updates(UpdatesFeature& updates, const AppState& state, bool on);
bool get_early_access_updates();

// {"available":false}, or {"available":true,"body","date","version"}; or
// "Update check failed: <why>" (or the updater's own error text).
std::expected<std::string, std::string> check_for_updates(UpdatesFeature& updates);

// {"available":true,"body","date","ready":true,"version"} of an update.
std::string update_info_json(const platform::Update& update);

// "2025-03-04 5:06:07.0 +00:00:00".
std::string date_text(const platform::UpdateDate& date);

// What builds an updater from its builder in place of the real one: a test's
// scripted updater (testing/scripted_test.hpp); empty, the real one.
using UpdaterMaker = std::function<UpdaterResult(const platform::UpdaterBuilder& builder)>;

}  // namespace hl::updates
