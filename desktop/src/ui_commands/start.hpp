#pragma once

// Start-up's one call into the command layer: the page bridge (the headless
// shell) with invoke_handler as its command channel, stored as APP_HANDLE.

#include <memory>
#include <optional>
#include <string>

#include "core/global.hpp"
#include "lib/app_state.hpp"
#include "platform/page_bridge.hpp"
#include "platform/shell.hpp"

namespace hl {

// The shell's own commands ("plugin:<area>|<command>"), set by the shell.
inline Global<platform::CommandSink> SHELL_COMMANDS;
// The running page bridge (the headless shell), or null.
inline Global<std::shared_ptr<platform::PageBridge>> PAGE_BRIDGE;

}  // namespace hl

namespace hl::ui_commands {

// Stores the managed state for the commands, starts the bridge serving the
// page from `assets`, installs it as APP_HANDLE and prints the page address.
// Without assets every page path answers 404. A bridge that cannot start is
// reported on standard error; the program goes on without a page.
void start_page_bridge(AppState state, platform::AssetSource assets = {});

// Takes the bridge out of APP_HANDLE and stops it (its info file goes too).
void stop_page_bridge();

}  // namespace hl::ui_commands
