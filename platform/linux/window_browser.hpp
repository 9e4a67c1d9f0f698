#pragma once

// The browser behind the window, step by step: its profile folder, its
// arguments and environment, its process with the DevTools pipe, and the page
// it opens. The window (window_chromium.cpp) calls them in that order when it
// launches. Private to platform/linux (the window).

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devtools_pipe.hpp"
#include "platform/window.hpp"

namespace hl::platform::detail {

// The profile folder, private, without a debugging port file of an older
// build (which must not be mistaken for ours), with the window's preferences.
void prepare_profile(const std::filesystem::path& profile);

// The browser's command line: an app window on the profile that opens empty,
// with the DevTools pipe and without the browser's own services.
std::vector<std::string> browser_arguments(const ChromiumWindowOptions& options);

// Our environment, "NAME=value" each, with the browser's crash reports kept
// in the profile: it keeps them beside its default profile
// (~/.config/chromium/Crash Reports) whatever --user-data-dir says, and this
// variable is the one place it takes them from.
std::vector<std::string> browser_environment(const std::filesystem::path& profile);

struct Browser {
  pid_t pid = -1;
  int pipe = -1;  // our end of the DevTools pipe
};

// Starts the browser (argv[0]) with /dev/null for input, `log` for its
// output and the DevTools pipe.
std::expected<Browser, std::string> spawn_browser(std::vector<std::string> argv, std::vector<std::string> env,
                                                  const std::string& log);

// The browser's page, its window and our session with it.
struct Page {
  std::string target;
  nlohmann::json window;  // Browser.getWindowForTarget's answer
  std::string session;
};

// Waits for the browser's first answer (it comes once the browser has
// started) and for its page, and attaches to the page.
std::expected<Page, std::string> attach_page(Cdp& cdp, const std::string& log);

}  // namespace hl::platform::detail
