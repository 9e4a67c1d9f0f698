#pragma once

// The application configuration: the program's identity, its one window, the
// page's security policy, its packaging and the shell's plug-in settings.
// Constant data made from ui/app.config.json when the program is built;
// nothing of it is read from disk at run time. The outside addresses are the
// program's settings instead: the policy names the backend's sources as
// placeholders that the backend the program runs with fills (serve.hpp).

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace hl::embedded_ui {

struct WindowConfig {
  std::string_view label;
  std::string_view url;
  std::string_view title;
  bool create;
  bool visible;
  unsigned width;
  unsigned height;
  unsigned min_width;
  unsigned min_height;
  bool center;
  bool decorations;
  bool shadow;
  bool transparent;
  std::array<std::uint8_t, 4> background_rgba;
  bool resizable;
  bool maximizable;
  bool minimizable;
  bool closable;
  bool maximized;
  bool fullscreen;
  bool focus;
  bool focusable;
  bool always_on_top;
  bool always_on_bottom;
  bool visible_on_all_workspaces;
  bool skip_taskbar;
  bool content_protected;
  bool drag_drop_enabled;
  bool devtools;
  bool zoom_hotkeys_enabled;
  bool incognito;
  bool use_https_scheme;
  bool javascript_disabled;
  bool browser_extensions_enabled;
  bool general_autofill_enabled;
  std::string_view scroll_bar_style;
  bool no_redirection_bitmap;
};

struct UpdaterConfig {
  std::span<const std::string_view> endpoints;
  std::string_view pubkey;  // base64 of a minisign public-key file
  std::string_view windows_install_mode;
};

struct AppConfiguration {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view frontend_dist;
  std::string_view dev_url;
  WindowConfig main_window;
  // Sent with every HTML document of the page, its backend sources
  // ("https://*.{backendDomain}", "wss://*.{backendDomain}") filled for the
  // backend in use and extended by the page's script hashes.
  std::string_view content_security_policy;
  // The backend vendor's domain, for a backend on loopback.
  std::string_view default_backend_domain;
  // The defaults of the page's other addresses (HL_SITE_URL, HL_APPLE_AUTHORIZE_URL).
  std::string_view site_url;
  std::string_view apple_authorize;
  bool modify_csp;
  bool freeze_prototype;
  bool asset_protocol_enabled;
  std::string_view pattern;
  bool with_global_shell;
  std::span<const std::string_view> deep_link_schemes;
  UpdaterConfig updater;
  std::span<const std::string_view> bundle_icons;
  std::string_view license_file;
  std::string_view package_name;
  std::string_view package_authors;
  std::string_view package_description;
};

extern const AppConfiguration kAppConfiguration;

}  // namespace hl::embedded_ui
