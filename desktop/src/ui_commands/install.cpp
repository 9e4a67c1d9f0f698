#include "ui_commands/install.hpp"

#include "commands/handler.hpp"
#include "lib/hooks.hpp"
#include "lib/runtime.hpp"
#include "ui_commands/account.hpp"
#include "ui_commands/start.hpp"

namespace hl::ui_commands {

void install_command_layer() {
  hooks::start_page_bridge.set([](AppState state) { start_page_bridge(std::move(state)); });
  hooks::stop_page_bridge.set([] { stop_page_bridge(); });
  update_command_deps([](CommandDeps& deps) {
    deps.set_signed_out = [](bool signed_out) { set_signed_out(signed_out); };
    deps.unpair_phone = [] { (void)unpair_phone(""); };
    // The handler starts this as a task; its helper work blocks, so it moves
    // on to the blocking pool.
    deps.account_deleted_task = [] { spawn_blocking([] { account_deleted_task(); }); };
  });
}

}  // namespace hl::ui_commands
