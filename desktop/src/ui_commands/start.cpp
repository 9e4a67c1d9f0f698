#include "ui_commands/start.hpp"

#include <memory>

#include "lib/globals.hpp"
#include "logging/console.hpp"
#include "server/routes.hpp"
#include "ui_commands/dispatcher.hpp"

namespace hl::ui_commands {
void start_page_bridge(AppState state, platform::AssetSource assets) {
  set_managed_state(std::move(state));
  platform::PageBridgeOptions options;
  options.commands = [](platform::CommandCall call) {
    // The shell's own commands ("plugin:…") go to the shell, the rest to the program.
    if (call.name.starts_with("plugin:"))
      if (auto shell = SHELL_COMMANDS.get()) return shell(std::move(call));
    return invoke_handler(std::move(call));
  };
  options.assets = std::move(assets);
  auto bridge = platform::PageBridge::start(std::move(options));
  if (!bridge) {
    say_fail(bridge.error());
    return;
  }
  if (auto old = PAGE_BRIDGE.exchange(*bridge)) old->stop();
  APP_HANDLE.set(*bridge);
  // The page is served from the bridge: its origin is the one the LAN server's
  // CORS policy and mirror viewer admit as the window's own.
  server::PageOrigins origins = server::page_origins();
  origins.http = "http://127.0.0.1:" + std::to_string((*bridge)->port());
  origins.https = "https://127.0.0.1:" + std::to_string((*bridge)->port());
  server::set_page_origins(std::move(origins));
  out_line(prefixed(emoji::network, "Page: " + (*bridge)->page_address()));
}

void stop_page_bridge() {
  std::shared_ptr<platform::PageBridge> bridge = PAGE_BRIDGE.exchange(nullptr);
  if (!bridge) return;
  APP_HANDLE.update([&](std::shared_ptr<platform::AppHandle>& handle) {
    if (handle == bridge) handle.reset();
  });
  bridge->stop();
}

}  // namespace hl::ui_commands
