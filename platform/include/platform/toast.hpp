#pragma once

// Desktop notifications (toasts). On this host a toast goes to the
// notification service on the session bus through libnotify. When no
// notification service answers, it is appended instead to the toast record,
// toasts.log in the local data folder, one JSON object a line:
//   {"at":"2026-12-15T20:30:00.123Z","title":"…","body":"…"}
// with the title and body exactly as the service would have received them.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace hl::platform {

struct Toast {
  std::string title;  // plain text
  std::string body;   // plain text; escaped here for the service's markup
};

// Shows the toast (blocking, at most a few seconds). The error text says why
// neither the service nor the record took it.
std::expected<void, std::string> show_toast(const Toast& toast);

// The body's text made safe for the notification markup: & < > " ' escaped.
std::string toast_markup_escape(std::string_view text);

// <local app data>/Harborlume/toasts.log (the temporary folder standing in
// when local app data cannot be resolved).
std::filesystem::path toast_record_path();

}  // namespace hl::platform
