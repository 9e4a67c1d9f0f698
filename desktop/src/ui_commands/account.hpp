#pragma once

// The native side's view of the window's account session: signed in or out,
// the access token handed over after every sign-in and refresh, the desktop's
// row in the backend's `devices` table, unpairing and the clean-up after the
// account was deleted.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lib/app_state.hpp"

namespace hl::ui_commands {

// Stores the flag in SIGNED_OUT and runs every step of signing out (true) or in
// (false), on the calling thread. Signing out blocks for at most the offline
// report's time-out, and only while a phone is paired. Never fails.
void set_signed_out(bool signed_out);

// The account id that the backend confirms for an access token (GET
// /auth/v1/user), remembered for 300 s by the token's digest as for the
// phone's tokens (whose lookup limit it neither uses nor counts against); none
// when the backend does not confirm it. Blocks.
std::optional<std::string> confirmed_account_id(const std::string& jwt);

// Keeps the token and account, brings back the saved pairing of that account
// with its session key, and upserts the desktop's row in `devices`. The
// account id must be the one the backend confirms for the token. Blocks.
std::expected<void, std::string> publish_device_key(const std::string& jwt, const std::string& user_id,
                                                    const AppState& state);

// The JSON row publish_device_key sends.
std::string device_row_json(const std::string& user_id, const AppState& state, const std::string& lan_ip,
                            const std::string& public_key, const std::string& now_rfc3339);

// Now in UTC as RFC 3339 with the clock's fraction and the offset "+00:00".
std::string rfc3339_now();

// Forgets the pairing with the phone (session.json too), keeps the identity
// key and the account. Answers {"success":true} as JSON text.
std::string unpair_phone(std::string_view device_id);

// After the account was deleted: the helper forgets everything it held and
// stops, then the page is told ("hl:account-deleted"). Blocks; every failure
// is ignored.
void account_deleted_task();

}  // namespace hl::ui_commands
