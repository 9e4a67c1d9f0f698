/*
 * Gives the window's command bodies one shared shape: each takes the call's CommandContext by
 * const reference and returns its Answer by value, so a table can hold them side by side and call
 * any of them the same way. The tests reach them by command name, such as "get_settings", through
 * the dispatcher and do not include this header.
 */
#pragma once

// The command bodies the table dispatches (internal to this module).

#include "ui_commands/dispatcher.hpp"

namespace hl::ui_commands {

Answer body_secure_get(const CommandContext& c);
Answer body_secure_set(const CommandContext& c);
Answer body_secure_remove(const CommandContext& c);
Answer body_forget_session(const CommandContext& c);
Answer body_log_ui_error(const CommandContext& c);
Answer body_set_signed_out(const CommandContext& c);
Answer body_publish_device_key(const CommandContext& c);
Answer body_get_settings(const CommandContext& c);
Answer body_update_settings(const CommandContext& c);
Answer body_set_minimize_to_tray(const CommandContext& c);
Answer body_toggle_clipboard_sync(const CommandContext& c);
Answer body_enable_autostart(const CommandContext& c);
Answer body_disable_autostart(const CommandContext& c);
Answer body_sync_autostart_status(const CommandContext& c);
Answer body_get_dashboard_stats(const CommandContext& c);
Answer body_get_transfer_stats(const CommandContext& c);
Answer body_unpair_device(const CommandContext& c);
Answer body_forget_deleted_account(const CommandContext& c);

}  // namespace hl::ui_commands
