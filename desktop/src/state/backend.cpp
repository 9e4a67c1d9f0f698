/*
 * Gathers the backend address, the key and the account token, gives up quietly when the key or the
 * token is missing, and uses them for the call that marks a PC offline.
 */
#include "state/backend.hpp"

#include <nlohmann/json.hpp>

#include "lib/account.hpp"
#include "state/env.hpp"

namespace hl {

std::optional<http::BackendAuth> signed_in_backend() {
  std::string key = supabase_publishable_key();
  auto jwt = account_token();
  if (!jwt || key.empty()) return std::nullopt;
  return http::BackendAuth{supabase_url(), std::move(key), std::move(*jwt)};
}

void mark_device_offline(const std::string& pc_uuid) {
  std::string key = supabase_publishable_key();
  auto jwt = account_token();
  if (!jwt || key.empty()) return;
  std::string url = supabase_url();
  // Without a base address there is nowhere to send, so this ends like being signed out.
  if (url.empty()) return;
  nlohmann::json body = {{"p_device_uuid", pc_uuid}};
  http::BackendAuth auth{std::move(url), std::move(key), std::move(*jwt)};
  // The answer, an error status and a transport failure all end the call alike.
  (void)http::send(http::backend_rpc(auth, "mark_device_offline", body.dump(), kMarkOfflineTimeout));
}

}  // namespace hl
