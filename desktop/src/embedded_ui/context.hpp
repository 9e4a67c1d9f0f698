#pragma once

// The application context: the one record the shell needs before it can make
// the window: the configuration, the package facts, the icons and the page.
// All of it is fixed when the program is built.

#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "embedded_ui/assets.hpp"
#include "embedded_ui/config.hpp"

namespace hl::embedded_ui {

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  std::string pre;    // empty: none
  std::string build;  // empty: none
  auto operator<=>(const SemVer& o) const {
    // Build metadata takes no part in the order; a pre-release is below its release.
    if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0) return c;
    if (pre.empty() != o.pre.empty()) return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    return pre <=> o.pre;
  }
  bool operator==(const SemVer& o) const { return (*this <=> o) == 0; }
};

std::expected<SemVer, std::string> parse_semver(std::string_view text);

struct PackageInfo {
  std::string_view name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view crate_name;
};

struct RgbaIcon {
  unsigned width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

struct AppContext {
  const AppConfiguration* config = nullptr;
  PackageInfo package;
  std::optional<std::vector<std::uint8_t>> app_icon;  // none
  std::optional<RgbaIcon> default_window_icon;        // the program's icon (drawn, 64 px; this host has no icon resource)
  std::optional<RgbaIcon> tray_icon;                  // made at run time by the setup step, never here
  std::unique_ptr<const AssetTable> assets;
  std::string_view pattern;
};

// The program's icon, size by size pixels: the page's mark, a light over a
// harbour arch, white on violet.
RgbaIcon draw_program_icon(unsigned size);

// Assembles the context around the asset set it takes; a built-in value that
// does not parse fails with its sentence.
std::expected<AppContext, std::string> build_app_context(AssetTable assets);

// Runs build_app_context on a thread with an 8 MiB stack and waits for it, as
// start-up does before the shell runs.
std::expected<AppContext, std::string> build_app_context_on_own_thread(AssetTable assets);

}  // namespace hl::embedded_ui
