/*
 * Checks two failures of create_tray_icon that a caller tells apart by `no_display`: an id it
 * refuses and a display it cannot open.
 */
#include "platform/tray.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace hl::platform {
namespace {

TEST(Tray, RefusesABadIdAndTellsAnUnreachableDisplayApart) {
  TrayOptions bad;
  // The space is refused before the module is loaded, so this half needs no display.
  bad.id = "harbor lume";
  auto refused = create_tray_icon(bad);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().no_display);

  // A display that is named but not there (a stale DISPLAY): the caller runs headless.
  auto keep = [](const char* name) { const char* v = std::getenv(name); return v ? std::optional<std::string>(v) : std::nullopt; };
  // Copies, since a later setenv may overwrite what getenv returned.
  auto display = keep("DISPLAY"), wayland = keep("WAYLAND_DISPLAY");
  ::setenv("DISPLAY", ":65001", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  TrayOptions options;
  options.icon = {1, 1, {0, 0, 0, 255}};
  // GTK fails to start before the icon would be written, so this folder is not touched.
  options.icon_dir = "/nonexistent-never-written";
  auto unreachable = create_tray_icon(options);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().no_display) << unreachable.error().text;
  if (display) ::setenv("DISPLAY", display->c_str(), 1); else ::unsetenv("DISPLAY");
  if (wayland) ::setenv("WAYLAND_DISPLAY", wayland->c_str(), 1);
}

}  // namespace
}  // namespace hl::platform
