// The tray module (lib/harborlume/tray.so): GTK and the indicator library are
// mapped only by a program that shows a tray.
#include "tray_module.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "display_loss.hpp"

namespace hl::platform {
namespace fs = std::filesystem;
namespace {

// Without a session bus (none named, no user bus, no dbus-launch to start one)
// both tray libraries warn that they cannot reach one, and the indicator then
// falls back to an XEmbed icon by itself: the warnings say the fallback works,
// so exactly those two are dropped; every other message goes out as before.
void drop_no_session_bus_warning(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  const std::string_view text = message ? message : "";
  if (text.starts_with("Unable to get the session bus") || text.starts_with("Unable to get session bus")) return;
  g_log_default_handler(domain, level, message, nullptr);
}

void quiet_no_session_bus_warnings() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* domain : {"libayatana-appindicator", "LIBDBUSMENU-GLIB"})
      g_log_set_handler(domain, G_LOG_LEVEL_WARNING, drop_no_session_bus_warning, nullptr);
  });
}

// GLib shares one session bus connection in the process (the indicator and
// its menu take it), and by default it ends the process with SIGTERM when the
// bus goes away. Asked for here too once the indicator has asked (the same
// connection comes back), it is told not to, and held for the life of the
// process: once its last holder let go, GLib would make a new one that does.
// Without the bus the tray loses its menu on it, and the program runs on.
void keep_session_bus_past_its_end() {
  static bool asked = false;
  if (asked) return;
  asked = true;
  g_bus_get(G_BUS_TYPE_SESSION, nullptr,
            +[](GObject*, GAsyncResult* result, gpointer) {
              // Held from here on; a bus that could not be reached leaves nothing to hold.
              if (GDBusConnection* bus = g_bus_get_finish(result, nullptr))
                g_dbus_connection_set_exit_on_close(bus, FALSE);
            },
            nullptr);
}

// The icon as a PNG the tray host can load by name from icon_dir, written
// whole or not at all.
std::expected<fs::path, std::string> write_icon(const TrayOptions& o, const TrayModuleHost& host) {
  const TrayIconImage& im = o.icon;
  if (im.width == 0 || im.height == 0 || im.rgba.size() != std::size_t{im.width} * im.height * 4)
    return std::unexpected(std::string("The tray icon has no image."));
  if (auto made = host.make_private_dirs(o.icon_dir); !made)
    return std::unexpected("The tray icon's folder: " + made.error());
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(im.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(im.width),
                                           static_cast<int>(im.height), static_cast<int>(im.width * 4), nullptr, nullptr);
  if (!pb) return std::unexpected(std::string("The tray icon could not be made."));
  gchar* png = nullptr;
  gsize size = 0;
  GError* err = nullptr;
  const bool encoded = gdk_pixbuf_save_to_buffer(pb, &png, &size, "png", &err, nullptr);
  g_object_unref(pb);
  if (!encoded) {
    std::string why = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return std::unexpected("The tray icon could not be written: " + why);
  }
  const fs::path file = o.icon_dir / (o.id + ".png");
  auto written = host.write_file(file, std::span(reinterpret_cast<const std::uint8_t*>(png), size));
  g_free(png);
  if (!written) return std::unexpected("The tray icon could not be written: " + written.error());
  return file;
}

class IndicatorTray final : public TrayIcon {
 public:
  IndicatorTray(TrayOptions o, const TrayModuleHost& host) : options_(std::move(o)), host_(host) {}

  // Builds the icon on the process's GTK thread (gtk_thread.hpp; the desktop's
  // clipboard shares it) and waits for the outcome.
  std::expected<void, TrayError> start() {
    g_main_context_invoke(
        nullptr,
        +[](gpointer self) -> gboolean {
          static_cast<IndicatorTray*>(self)->run();
          return G_SOURCE_REMOVE;
        },
        this);
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return started_.has_value(); });
    if (!*started_) return std::unexpected(TrayError{no_display_, error_});
    return {};
  }

  void remove() override {
    std::call_once(removed_, [this] {
      {
        std::lock_guard lock(mutex_);
        if (!started_.value_or(false)) return;
      }
      g_main_context_invoke(
          nullptr,
          +[](gpointer self) -> gboolean {
            auto* t = static_cast<IndicatorTray*>(self);
            if (t->indicator_) {
              app_indicator_set_status(t->indicator_, APP_INDICATOR_STATUS_PASSIVE);
              g_object_unref(t->indicator_);
              t->indicator_ = nullptr;
            }
            std::lock_guard lock(t->mutex_);
            t->removed_done_ = true;
            t->cv_.notify_all();
            return G_SOURCE_REMOVE;
          },
          this);
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return removed_done_; });
    });
  }

  ~IndicatorTray() override { remove(); }

 private:
  struct ItemRef {
    IndicatorTray* tray;
    std::string id;
  };

  void report(bool ok, std::string error = {}, bool no_display = false) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
    no_display_ = no_display;
    started_ = ok;
    cv_.notify_all();
  }

  void run() {
    // On the GTK thread, which runs the default main context.
    if (!gtk_init_check(nullptr, nullptr)) return report(false, "GTK cannot open the display.", true);
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default()) && host_.display_lost) watch_display_loss(host_.display_lost);
    auto icon = write_icon(options_, host_);
    if (!icon) return report(false, icon.error());

    GtkWidget* menu = gtk_menu_new();
    for (const TrayMenuItem& item : options_.menu) {
      if (item.id.empty()) return report(false, "A tray menu item has no id.");
      GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(mi, item.enabled);
      items_.push_back(std::make_unique<ItemRef>(ItemRef{this, item.id}));
      g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer ref) {
                         auto* r = static_cast<ItemRef*>(ref);
                         if (r->tray->options_.on_menu) r->tray->options_.on_menu(r->id);
                       }),
                       items_.back().get());
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    gtk_widget_show_all(menu);

    quiet_no_session_bus_warnings();
    indicator_ = app_indicator_new(options_.id.c_str(), options_.id.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return report(false, "The tray icon could not be made.");
    keep_session_bus_past_its_end();
    // The icon's folder goes into GTK's icon search path first. The
    // indicator's own XEmbed fallback (used when no tray host is on the bus)
    // looks for it there and, when it is missing, reads past the end of the
    // path list it was given: at the end of a page, a crash.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), options_.icon_dir.c_str());
    app_indicator_set_icon_theme_path(indicator_, options_.icon_dir.c_str());
    app_indicator_set_icon_full(indicator_, options_.id.c_str(), options_.tooltip.c_str());
    app_indicator_set_title(indicator_, options_.tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    report(true);
  }

  TrayOptions options_;
  TrayModuleHost host_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<bool> started_;
  std::string error_;
  bool no_display_ = false;
  bool removed_done_ = false;  // guarded by `mutex_`
  std::once_flag removed_;
  AppIndicator* indicator_ = nullptr;
  std::vector<std::unique_ptr<ItemRef>> items_;
};

}  // namespace

}  // namespace hl::platform

HL_MODULE_ENTRY void hl_tray_create(hl::platform::TrayOptions& options, const hl::platform::TrayModuleHost& host,
                                    hl::platform::TrayCreated& out) {
  auto tray = std::make_shared<hl::platform::IndicatorTray>(std::move(options), host);
  if (auto started = tray->start(); !started)
    out = std::unexpected(started.error());
  else
    out = std::move(tray);
}
