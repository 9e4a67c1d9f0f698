/*
 * Asks the user for files or folders on a Linux desktop and returns local paths. pick_paths tries
 * the desktop portal on the session bus first, and runs zenity as a child process when the portal
 * is absent or fails in a desktop session. Both routes share three outcomes: a list of paths, an
 * empty optional for a cancel, or an error text. The calling thread blocks until the dialog
 * closes. In the portal route, on_response fills a PortalWait on the stack of portal_pick, which
 * runs a private main context until it is done.
 */
#include "platform/pickers.hpp"

#include <sys/wait.h>

#include <array>
#include <string>
#include <vector>

#include "gio_util.hpp"
#include "platform/random.hpp"

namespace hl::platform {
namespace fs = std::filesystem;
namespace {

using Picked = std::expected<std::optional<std::vector<fs::path>>, std::string>;

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";

// Returns "hl" and 16 hex digits, because the portal makes the token part of an object path, where
// only letters, digits and underscores may stand. A byte 0xAF becomes "af".
std::string random_token() {
  std::array<std::uint8_t, 8> b{};
  (void)fill_random(b);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s = "hl";
  for (auto x : b) {
    s.push_back(kHex[x >> 4]);
    s.push_back(kHex[x & 15]);
  }
  return s;
}

struct PortalWait {
  bool done = false;
  // Counts as an error until the signal brings another code: portal_pick takes 0 as chosen and 1
  // as cancelled.
  guint32 response = 2;
  std::vector<fs::path> paths;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer data) {
  auto* wait = static_cast<PortalWait*>(data);
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &wait->response, &results);
  gio::Variant owned(results);
  const gchar** uris = nullptr;
  // "^a&s" allocates only the array. The strings still belong to results, so owned must outlive
  // the loop and a plain g_free is enough.
  if (g_variant_lookup(results, "uris", "^a&s", &uris)) {
    for (const gchar** u = uris; *u; ++u) {
      std::unique_ptr<GFile, gio::ObjectUnref> file(g_file_new_for_uri(*u));
      gio::Text path(g_file_get_path(file.get()));
      // A URI without a local path gives null and is left out.
      if (path) wait->paths.emplace_back(path.get());
    }
    g_free(uris);
  }
  wait->done = true;
}

// The portal's file chooser: OpenFile, then the Response signal on the
// request object it names.
Picked portal_pick(GDBusConnection* bus, const PickerRequest& request) {
  const std::string token = random_token();
  std::string sender = g_dbus_connection_get_unique_name(bus);
  // The portal forms the request path from the caller's unique name without its colon and with
  // underscores for dots: ":1.42" becomes "1_42".
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  std::string handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;

  // GDBus delivers a signal in the context that was thread-default at subscription, so the push
  // must come first. A Response that arrives during the blocking call waits here until the loop
  // below runs it.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  PortalWait wait;
  // Subscribed before the call, so that a quick answer is not missed.
  guint sub = g_dbus_connection_signal_subscribe(bus, kPortal, "org.freedesktop.portal.Request", "Response",
                                                 handle.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &on_response,
                                                 &wait, nullptr);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(request.multiple));
  g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(request.folders));
  if (request.start_folder)
    g_variant_builder_add(&options, "{sv}", "current_folder", g_variant_new_bytestring(request.start_folder->c_str()));
  GError* raw = nullptr;
  // G_MAXINT turns the call's timeout off. g_variant_new uses up the options builder, so it needs
  // no clearing.
  gio::Variant reply(g_dbus_connection_call_sync(bus, kPortal, "/org/freedesktop/portal/desktop",
                                                 "org.freedesktop.portal.FileChooser", "OpenFile",
                                                 g_variant_new("(ssa{sv})", "", request.title.c_str(), &options),
                                                 G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, &raw));
  gio::Error error(raw);
  Picked out = std::unexpected(std::string(kNoPickerPrefix) + ": the desktop portal refused (" +
                               (error ? error->message : "no reply") + ").");
  if (reply) {
    const gchar* returned = nullptr;
    g_variant_get(reply.get(), "(&o)", &returned);
    if (returned && handle != returned) {
      // An older portal picks the request path itself.
      g_dbus_connection_signal_unsubscribe(bus, sub);
      handle = returned;
      sub = g_dbus_connection_signal_subscribe(bus, kPortal, "org.freedesktop.portal.Request", "Response",
                                               handle.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &on_response, &wait,
                                               nullptr);
    }
    while (!wait.done) g_main_context_iteration(context, TRUE);
    if (wait.response == 0) out = std::optional<std::vector<fs::path>>(std::move(wait.paths));
    else if (wait.response == 1) out = std::optional<std::vector<fs::path>>();
    else out = std::unexpected(std::string("The file picker closed with an error."));
  }
  // on_response holds a pointer to wait, so the subscription must end before this function
  // returns.
  g_dbus_connection_signal_unsubscribe(bus, sub);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return out;
}

Picked zenity_pick(const PickerRequest& request) {
  std::vector<std::string> args = {"zenity", "--file-selection", "--title=" + request.title, "--separator=\n"};
  if (request.folders) args.push_back("--directory");
  if (request.multiple) args.push_back("--multiple");
  // Joining with "" adds a trailing slash, "/home/me" becoming "/home/me/", so that zenity opens
  // that folder instead of preselecting it in its parent.
  if (request.start_folder) args.push_back("--filename=" + (*request.start_folder / "").string());
  std::vector<gchar*> argv;
  // argv borrows the buffers of args, so args must stay unchanged until the spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gchar* out_raw = nullptr;
  gint status = 0;
  GError* raw = nullptr;
  const gboolean ran = g_spawn_sync(nullptr, argv.data(), nullptr,
                                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                                    nullptr, &out_raw, nullptr, &status, &raw);
  gio::Text out(out_raw);
  gio::Error error(raw);
  if (!ran) return std::unexpected(std::string(kNoPickerPrefix) + ": zenity could not be started (" + error->message + ").");
  // Exit code 1 is zenity's cancel, so it is a result and not an error.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1) return std::optional<std::vector<fs::path>>();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(std::string("The file picker (zenity) failed."));
  std::vector<fs::path> paths;
  std::string text = out ? out.get() : "";
  std::size_t start = 0;
  // For "/a\n/b\n" start goes 0, 3, 6 and stops at the size, so the final newline adds no empty
  // path.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) paths.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (paths.empty()) return std::optional<std::vector<fs::path>>();
  return std::optional<std::vector<fs::path>>(std::move(paths));
}

}  // namespace

Picked pick_paths(const PickerRequest& request) {
  if (auto bus = gio::session_bus(); bus && gio::name_available(bus.get(), kPortal)) {
    auto picked = portal_pick(bus.get(), request);
    // A cancel is a value too, so it returns here and no second dialog opens. Only a portal error
    // goes on to zenity.
    if (picked || !gio::desktop_session()) return picked;
  }
  if (gio::desktop_session()) {
    gio::Text found(g_find_program_in_path("zenity"));
    if (found) return zenity_pick(request);
  }
  return std::unexpected(std::string(kNoPickerPrefix) +
                         ": there is no XDG desktop portal on the session bus and no zenity in a desktop session.");
}

}  // namespace hl::platform
