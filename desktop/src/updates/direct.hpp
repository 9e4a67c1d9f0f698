#pragma once

// The one-step update commands: download_and_install_update (check, download
// with "update-progress" events, verify and install at once; no slot, no
// marker) and release_notes (the stable feed's version and notes, for the
// window's "what's new" note after an update).
//
// Event "update-progress": {"downloaded","percentage","total"}, one per
// received piece; percentage is downloaded * 100 / total truncated, 0 when no
// total was announced.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace hl::updates {

class UpdatesFeature;

inline constexpr std::chrono::milliseconds kReleaseNotesTimeout{8'000};

// {"message":"Update installed, restarting...","success":true} should the
// install return; errors: the updater's ("Updater not available: ..."),
// "Update check failed: <why>", "No update available", "Download/install
// failed: <why>".
std::expected<std::string, std::string> download_and_install_update(UpdatesFeature& updates);

// {"notes","version"}: the stable feed's values as they are, null when missing.
// The error is the HTTP client's text, or why the answer is not JSON.
std::expected<std::string, std::string> release_notes();

// downloaded * 100 / total, truncated and clamped to 32 bits; 0 without a total.
std::uint32_t download_percentage(std::uint64_t downloaded, std::uint64_t total);

}  // namespace hl::updates
