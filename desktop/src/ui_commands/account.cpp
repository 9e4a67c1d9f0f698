#include "ui_commands/account.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/bytes.hpp"
#include "core/encoding.hpp"
#include "crypto/e2e.hpp"
#include "http/backend.hpp"
#include "http/http.hpp"
#include "lib/account_steps.hpp"
#include "lib/globals.hpp"
#include "logging/console.hpp"
#include "mdns/advertising.hpp"
#include "pairing_session/pairing_session.hpp"
#include "secure_store/secure_store.hpp"
#include "server/session_key.hpp"
#include "state/backend.hpp"
#include "state/config.hpp"
#include "state/env.hpp"
#include "state/lan.hpp"
#include "lib/runtime.hpp"
#include "lib/threads.hpp"
#include "ui_commands/bodies.hpp"
#include "ui_commands/feature.hpp"

namespace hl::ui_commands {

namespace {

constexpr std::int64_t kAccountCacheSeconds = 300;
constexpr std::size_t kAccountCacheMax = 64;
constexpr std::chrono::seconds kAccountLookupTimeout{5};

// Each hand-over of a token (and each sign-out) starts a new generation; a
// check still retrying for an older one gives up instead of installing its
// token over the newer one.
std::atomic<std::uint64_t> g_sign_in_generation{0};
// Held while a confirmed token is installed, so that the generation check and
// the install are one step.
std::mutex g_install_mutex;

// The first n characters (not bytes) of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

}  // namespace

void set_signed_out(bool signed_out) {
  run_account_transition(signed_out ? AccountTransition::sign_out : AccountTransition::sign_in);
}

AccountCheck confirm_account(const std::string& jwt) {
  const std::int64_t now = unix_seconds_now();
  const std::string digest = sha256_hex(as_bytes(jwt));
  auto cached = ACCOUNT_CHECK_CACHE.read([&](const auto& cache) -> std::optional<std::string> {
    auto it = cache.find(digest);
    if (it == cache.end() || now - it->second.verified_at > kAccountCacheSeconds - 1) return std::nullopt;
    return it->second.id;
  });
  if (cached) return {AccountAnswer::confirmed, *cached};
  // Not counted against the lookups allowed for pairing tokens: anyone on the
  // network can use those up, and the window's sign-in must not fail with them.

  http::BackendAuth auth{supabase_url(), supabase_publishable_key(), jwt};
  if (auth.base_url.empty()) return {AccountAnswer::not_confirmed, {}};
  auto reply = http::send(http::backend_request(auth, "GET", "/auth/v1/user", std::nullopt, kAccountLookupTimeout));
  // No answer, or one that says nothing about the token: ask again later.
  if (!reply) return {AccountAnswer::unanswered, reply.error()};
  if (reply->status == 408 || reply->status == 429 || reply->status >= 500)
    return {AccountAnswer::unanswered, "HTTP " + http::status_text(reply->status)};
  if (!reply->ok()) return {AccountAnswer::not_confirmed, {}};
  nlohmann::json body = nlohmann::json::parse(reply->body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return {AccountAnswer::not_confirmed, {}};
  auto id = body.find("id");
  if (id == body.end() || !id->is_string()) return {AccountAnswer::not_confirmed, {}};
  VerifiedAccount account;
  account.id = id->get<std::string>();
  if (auto email = body.find("email"); email != body.end() && email->is_string() && !email->get<std::string>().empty())
    account.email = email->get<std::string>();
  account.verified_at = now;
  ACCOUNT_CHECK_CACHE.update([&](auto& cache) {
    std::erase_if(cache, [&](const auto& entry) { return now - entry.second.verified_at >= kAccountCacheSeconds; });
    if (cache.size() > kAccountCacheMax) cache.clear();
    cache[digest] = account;
  });
  return {AccountAnswer::confirmed, account.id};
}

std::string rfc3339_now() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
  return std::string(base) + frac + "+00:00";
}

std::string device_row_json(const std::string& user_id, const AppState& state, const std::string& lan_ip,
                            const std::string& public_key, const std::string& now_rfc3339) {
  nlohmann::ordered_json row = {
      {"user_id", user_id},
      {"device_type", "desktop"},
      {"device_uuid", this_pc_uuid()},
      {"device_name", state.pc_device_name},
      {"lan_endpoint", lan_ip + ":" + std::to_string(state.server_port)},
      {"last_online", now_rfc3339},
      {"endpoint_updated_at", now_rfc3339},
      {"public_key", public_key},
      {"key_updated_at", now_rfc3339},
  };
  return row.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

struct RetryPlan {
  std::chrono::milliseconds first{2'000};
  std::chrono::milliseconds longest{60'000};
  std::chrono::milliseconds give_up_after{3'600'000};  // a token lives about an hour
};
Global<RetryPlan> ACCOUNT_RETRY_PLAN;

// Steps 1 to 3 of the hand-over, for a token whose account is confirmed: keep
// the token and account, bring back that account's saved pairing, refresh the
// session key. False when a newer hand-over or a sign-out came first.
bool install_confirmed_token(const std::string& jwt, const std::string& user_id, std::uint64_t generation) {
  std::lock_guard lock(g_install_mutex);
  if (g_sign_in_generation.load() != generation) return false;
  AUTH_SESSION.set(AuthSession{jwt, user_id});
  if (!CURRENT_SESSION.get()) {
    std::optional<PairingSession> saved = load_saved_session();
    if (saved && saved->user_id == user_id) {
      server::restore_e2e_session_key(*saved);
      pairing_session::restore(std::move(*saved));
    }
  }
  spawn_blocking([] { server::refresh_e2e_session_key_task(); });
  return true;
}

// The desktop's row in `devices`, under the confirmed token.
std::expected<void, std::string> upsert_device_row(const std::string& jwt, const std::string& user_id,
                                                   const AppState& state) {
  const std::string public_key = device_public_key_base64();
  std::string lan_ip = current_lan_ip().value_or(state.lan_ip);
  const std::string now = rfc3339_now();
  std::string row = device_row_json(user_id, state, lan_ip, public_key, now);

  http::BackendAuth auth{supabase_url(), supabase_publishable_key(), jwt};
  auto reply = http::send(http::backend_request(auth, "POST", "/rest/v1/devices?on_conflict=device_uuid",
                                                std::move(row), http::kDefaultTimeout,
                                                std::string("resolution=merge-duplicates")));
  if (!reply) {
    err_line(prefixed(emoji::security, "E2E publish_device_key request error: " + reply.error()));
    return std::unexpected(reply.error());
  }
  if (reply->ok()) {
    out_line(prefixed(emoji::keys, "E2E: desktop public key PUBLISHED to Supabase (" + first_chars(public_key, 12) +
                                       "\u2026)"));
    return {};
  }
  err_line(prefixed(emoji::security, "E2E publish_device_key FAILED: HTTP " + std::to_string(reply->status) + " - " +
                                         reply->body));
  return std::unexpected("HTTP " + http::status_text(reply->status) + ": " + reply->body);
}

std::expected<void, std::string> refuse_account(const AccountCheck& check) {
  if (check.answer != AccountAnswer::confirmed) {
    err_line(prefixed(emoji::security, "E2E publish_device_key refused: the backend did not confirm the account"));
    return std::unexpected(std::string("The backend did not confirm this sign-in, so this PC was not published."));
  }
  err_line(prefixed(emoji::security, "E2E publish_device_key refused: userId is not the token's account"));
  return std::unexpected(std::string("The account of this sign-in is not the one named, so this PC was not published."));
}

// Asks again, waiting longer each time, until the backend answers for the
// token; then finishes the hand-over as the command would have.
void retry_account_check(const std::string& jwt, const std::string& user_id, const AppState& state,
                         std::uint64_t generation) {
  const RetryPlan plan = ACCOUNT_RETRY_PLAN.get();
  const auto deadline = std::chrono::steady_clock::now() + plan.give_up_after;
  std::chrono::milliseconds delay = plan.first;
  for (;;) {
    std::this_thread::sleep_for(delay);
    if (g_sign_in_generation.load() != generation) return;
    AccountCheck check = confirm_account(jwt);
    if (check.answer == AccountAnswer::unanswered) {
      if (std::chrono::steady_clock::now() >= deadline) {
        err_line(prefixed(emoji::security, "E2E publish_device_key: the account was never confirmed (" +
                                               check.detail + "); waiting for the next sign-in"));
        return;
      }
      delay = std::min(delay * 2, plan.longest);
      continue;
    }
    if (check.answer != AccountAnswer::confirmed || check.detail != user_id) {
      (void)refuse_account(check);
      return;
    }
    if (!install_confirmed_token(jwt, user_id, generation)) return;
    out_line(prefixed(emoji::ok, "E2E publish_device_key: account confirmed after retrying"));
    (void)upsert_device_row(jwt, user_id, state);
    return;
  }
}

}  // namespace

void set_account_retry_plan_for_testing(std::chrono::milliseconds first, std::chrono::milliseconds longest,
                                        std::chrono::milliseconds give_up_after) {
  ACCOUNT_RETRY_PLAN.set(RetryPlan{first, longest, give_up_after});
}

std::expected<void, std::string> publish_device_key(const std::string& jwt, const std::string& user_id,
                                                    const AppState& state) {
  const std::uint64_t generation = ++g_sign_in_generation;
  // The page could name any account here; only the one the backend confirms
  // for the token may own this PC's row and bring back a pairing.
  AccountCheck check = confirm_account(jwt);
  if (check.answer == AccountAnswer::unanswered) {
    // Not a refusal: the backend is unreachable or failing for now. The
    // hand-over completes once it confirms the account.
    err_line(prefixed(emoji::warn, "E2E publish_device_key: the account could not be confirmed yet (" + check.detail +
                                       "); asking again in the background"));
    spawn_detached("sign-in account check",
                   [jwt, user_id, state, generation] { retry_account_check(jwt, user_id, state, generation); });
    return std::unexpected(std::string(
        "The backend could not be reached to confirm this sign-in; this PC is published as soon as it confirms it."));
  }
  if (check.answer != AccountAnswer::confirmed || check.detail != user_id) return refuse_account(check);
  if (!install_confirmed_token(jwt, user_id, generation)) return {};  // a newer hand-over is on its way
  return upsert_device_row(jwt, user_id, state);
}

std::string unpair_phone(std::string_view /*device_id*/) {
  run_account_transition(AccountTransition::unpair);
  return R"({"success":true})";
}

void account_deleted_task() { run_account_transition(AccountTransition::account_deleted); }

AccountSteps account_steps() {
  using enum AccountTransition;
  return {
      {sign_out, "ui_commands: signed out",
       [](TransitionRun& run) {
         // Repeated without a sign-in between, the steps run again but say nothing new.
         run.repeated = SIGNED_OUT.exchange(true);
         // An account check still retrying belongs to the session that ends here.
         std::lock_guard lock(g_install_mutex);
         ++g_sign_in_generation;
       }},
      // This PC is offline from now on, paired or not; the token is still held here.
      {sign_out, "ui_commands: offline reported",
       [](TransitionRun&) {
         if (const std::string pc_uuid = this_pc_uuid(); !pc_uuid.empty()) mark_device_offline(pc_uuid);
       }},
      {sign_out, "ui_commands: token dropped", [](TransitionRun&) { AUTH_SESSION.set(std::nullopt); }},
      {sign_out, "ui_commands: mDNS stopped",
       [](TransitionRun&) {
         if (mdns::stop_advertising()) out_line(prefixed(emoji::stop, "mDNS advertising stopped (signed out)"));
       }},
      {sign_out, "ui_commands: said",
       [](TransitionRun& run) {
         if (!run.repeated)
           out_line(prefixed(emoji::security, "Signed out - LAN server closed, mDNS stopped, notification mirroring "
                                              "off, presence pushed offline"));
       }},
      {sign_in, "ui_commands: signed in", [](TransitionRun&) { SIGNED_OUT.set(false); }},
      {sign_in, "ui_commands: mDNS restarted",
       [](TransitionRun&) {
         std::optional<MdnsAdvert> advert = MDNS_ADVERT.get();
         if (MDNS_ACTIVE.get() || !advert) return;
         if (auto started = mdns::advertise(*advert); !started) {
           if (mdns::failure_is_new(started.error()))
             err_line(prefixed(emoji::fail, "mDNS restart failed: " + started.error()));
         } else
           out_line(prefixed(emoji::ok, "mDNS advertising (re)started (signed in)"));
       }},
      {sign_in, "ui_commands: said",
       [](TransitionRun&) { out_line("🔓 Signed in - LAN server accepting paired requests again"); }},
      // Every page hears it: a page signed out takes the session the program
      // now holds (a sign-in from outside the window stores it first) instead
      // of undoing this sign-in with its own signed-out state.
      {sign_in, "ui_commands: pages told", [](TransitionRun&) { emit_event("hl:signed-in", "null"); }},
      {unpair, "ui_commands: said",
       [](TransitionRun&) {
         out_line("🔌 Unpair: session cleared + ancs forget sent (keypair kept - it's this box's stable identity)");
       }},
      {account_deleted, "ui_commands: page told", [](TransitionRun&) { emit_event("hl:account-deleted", "null"); }},
  };
}

// --- bodies -----------------------------------------------------------------------

Answer body_set_signed_out(const CommandContext& c) {
  const bool signed_out = c.args.boolean(0);
  // A page that found no session as it started says so with the keys it
  // looked under. A sign-in from outside the page stores its session there
  // before it signs the program in, and the secure store's commands run in
  // order with this one: a key held now is that sign-in, which the page then
  // takes instead of undoing it.
  if (const auto& unless = c.args.opt_strings(1); signed_out && unless)
    for (const std::string& key : *unless)
      if (!key.empty() && secure_get(key)) return "null";
  set_signed_out(signed_out);
  return "null";
}

Answer body_unpair_device(const CommandContext& c) { return unpair_phone(c.args.str(0)); }

// The clean-up is waited for: the command answers once it is done.
Answer body_forget_deleted_account(const CommandContext&) {
  out_line("🗑️ Account deleted - signing out and forgetting the phone");
  run_account_deleted(CleanUp::wait);
  return "null";
}

Answer body_publish_device_key(const CommandContext& c) {
  auto published = publish_device_key(c.args.str(0), c.args.str(1), c.state);
  if (!published) return std::unexpected(published.error());
  return "null";
}

}  // namespace hl::ui_commands
