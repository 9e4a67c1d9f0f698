/*
 * Shows a toast through the desktop's notification service, or appends it as a line of JSON to a
 * log when none answers or the showing fails. The body is escaped once, before that choice, so
 * both ways get the same text. An error reaches the caller only when the log fails too.
 */
#include "platform/toast.hpp"

#include <libnotify/notify.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "utc_text.hpp"

namespace hl::platform {
namespace fs = std::filesystem;
namespace {

std::mutex RECORD_LOCK;  // one toast line at a time in the record

// libnotify is set up once; whether a service answers is asked at every toast,
// so one that starts later is used from then on.
bool notification_service_answers() {
  // The static runs notify_init once, even with several threads here; a failed start is not tried
  // again.
  static const bool initialised = notify_init("Harborlume");
  if (!initialised) return false;
  char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
  bool ok = notify_get_server_info(&name, &vendor, &version, &spec);
  // The strings are the caller's to free; g_free accepts those left null by a failed call.
  g_free(name);
  g_free(vendor);
  g_free(version);
  g_free(spec);
  return ok;
}

std::expected<void, std::string> show_through_service(const std::string& title, const std::string& body) {
  struct Unref {
    void operator()(NotifyNotification* n) const { g_object_unref(n); }
  };
  std::unique_ptr<NotifyNotification, Unref> n(notify_notification_new(title.c_str(), body.c_str(), nullptr));
  GError* err = nullptr;
  if (notify_notification_show(n.get(), &err)) return {};
  std::string text = err ? err->message : "the notification service refused the toast";
  if (err) g_error_free(err);
  return std::unexpected(text);
}

std::expected<void, std::string> record(const std::string& title, const std::string& body) {
  fs::path path = toast_record_path();
  if (auto made = make_dirs(path.parent_path()); !made) return std::unexpected(made.error());
  nlohmann::ordered_json line{{"at", utc_now_text()}, {"title", title}, {"body", body}};
  std::lock_guard lock(RECORD_LOCK);
  // A line break in the text is dumped as \n, so one toast stays one line; bytes that are not
  // UTF-8 become U+FFFD instead of making dump throw.
  if (!append_file_synced(path, line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"))
    return std::unexpected("The toast record " + path.string() + " could not be written.");
  return {};
}

}  // namespace

std::string toast_markup_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the & of an entity just written is not escaped again: "<" ends as
  // "&lt;", not "&amp;lt;".
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

fs::path toast_record_path() {
  auto base = local_app_data_dir();
  if (!base) base = temp_dir();
  return base.value_or(fs::path("/tmp")) / "Harborlume" / "toasts.log";
}

std::expected<void, std::string> show_toast(const Toast& toast) {
  // The summary is plain text to the service; the body is markup.
  std::string body = toast_markup_escape(toast.body);
  if (notification_service_answers()) {
    if (auto shown = show_through_service(toast.title, body)) return shown;
  }
  return record(toast.title, body);
}

}  // namespace hl::platform
