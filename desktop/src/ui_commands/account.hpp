#pragma once

// The native side's view of the window's account session: signed in or out,
// the access token handed over after every sign-in and refresh, the desktop's
// row in the backend's `devices` table, unpairing and the clean-up after the
// account was deleted.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lib/app_state.hpp"

namespace hl::ui_commands {

// Runs the transition sign_out (true) or sign_in (false), every feature's
// steps, on the calling thread: the flag in SIGNED_OUT first; a sign-in ends
// with the event hl:signed-in to every page. Signing out blocks for at most the
// offline report's time-out, and only while a phone is paired. Never fails.
void set_signed_out(bool signed_out);

// What the backend says of an access token (GET /auth/v1/user).
enum class AccountAnswer {
  confirmed,      // detail: the account id
  not_confirmed,  // it answered, and not with an account (the token is refused)
  unanswered,     // no answer to go by (unreachable, time-out, 408, 429, 5xx); detail: why
};
struct AccountCheck {
  AccountAnswer answer;
  std::string detail;
};

// The account is remembered for 300 s by the token's digest, as for the
// phone's tokens (whose lookup limit it neither uses nor counts against).
// Blocks.
AccountCheck confirm_account(const std::string& jwt);

// Keeps the token and account, brings back the saved pairing of that account
// with its session key, and upserts the desktop's row in `devices`. The
// account id must be the one the backend confirms for the token; a token of
// another account, or one the backend refuses, is refused. When the backend
// gives no answer to go by, the command fails saying so and the check is
// retried in the background, waiting longer each time (from 2 s up to 60 s,
// for up to an hour), until the backend answers; a confirmed account then
// completes the hand-over. A newer hand-over or a sign-out ends the retries.
// Blocks.
std::expected<void, std::string> publish_device_key(const std::string& jwt, const std::string& user_id,
                                                    const AppState& state);

// Test timing: the retry's first wait, longest wait and how long it keeps
// trying, which the tests shorten from seconds and an hour to milliseconds so
// that the retries run within a test. No product path changes them.
void set_account_retry_plan_for_testing(std::chrono::milliseconds first, std::chrono::milliseconds longest,
                                        std::chrono::milliseconds give_up_after);

// The JSON row publish_device_key sends.
std::string device_row_json(const std::string& user_id, const AppState& state, const std::string& lan_ip,
                            const std::string& public_key, const std::string& now_rfc3339);

// Now in UTC as RFC 3339 with the clock's fraction and the offset "+00:00".
std::string rfc3339_now();

// Runs the transition unpair: forgets the pairing with the phone (session.json
// too), keeps the identity key and the account. Answers {"success":true} as
// JSON text.
std::string unpair_phone(std::string_view device_id);

// Runs the transition account_deleted: the helper forgets everything it held
// and stops, then the page is told ("hl:account-deleted"). Blocks; every
// failure is ignored.
void account_deleted_task();

}  // namespace hl::ui_commands
