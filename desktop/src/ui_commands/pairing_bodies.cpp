// The bodies of the commands about the paired phone, the pairing QR code and
// the theme the health reply reports; the work is done by the pairing and
// server modules.

#include "lib/globals.hpp"
#include "pairing/commands.hpp"
#include "server/health.hpp"
#include "state/lan.hpp"
#include "ui_commands/account.hpp"
#include "ui_commands/bodies.hpp"

namespace hl::ui_commands {

// The theme is handed on as the page sent it; decoding has only made sure that it is a string.
Answer body_set_ui_theme(const CommandContext& c) {
  server::set_ui_theme(c.args.str(0));
  return "null";
}

// The phone's command handler reaches the same unpair_phone with an empty id; here the page names
// the device.
Answer body_unpair_device(const CommandContext& c) { return unpair_phone(c.args.str(0)); }

// The pairing module decides which steps to take and receives them as three callbacks: the
// signed-out flag, unpairing by id and the account clean-up. The clean-up does blocking helper
// work, which is why this command's row runs on the pool.
Answer body_forget_deleted_account(const CommandContext&) {
  return pairing::forget_deleted_account(
      {[](bool out) { set_signed_out(out); }, [](const std::string& id) { return unpair_phone(id); },
       [] { account_deleted_task(); }});
}

Answer body_get_server_status(const CommandContext& c) {
  return pairing::get_server_status({c.state.pc_uuid, c.state.lan_ip, c.state.server_port});
}

Answer body_get_connection_status(const CommandContext&) { return pairing::get_connection_status(); }
Answer body_get_connected_device_info(const CommandContext&) { return pairing::get_connected_device_info(); }
Answer body_get_paired_devices(const CommandContext&) { return pairing::get_paired_devices(); }

// Answers with the payload as an object, while body_generate_qr_code answers with its text. Both
// build it from the same inputs, so the two must change together. The LAN address is picked anew
// on each call, and a failed build passes its error to the page.
Answer body_get_pairing_qr(const CommandContext& c) {
  auto payload = pairing::build_pairing_qr(QR_PORT.get(), c.state.pc_uuid, c.state.pc_device_name, pick_lan_ipv4());
  if (!payload) return std::unexpected(payload.error());
  return pairing::pairing_qr_object(*payload);
}

Answer body_generate_qr_code(const CommandContext& c) {
  auto payload = pairing::build_pairing_qr(QR_PORT.get(), c.state.pc_uuid, c.state.pc_device_name, pick_lan_ipv4());
  if (!payload) return std::unexpected(payload.error());
  return pairing::pairing_qr_text(*payload);
}

}  // namespace hl::ui_commands
