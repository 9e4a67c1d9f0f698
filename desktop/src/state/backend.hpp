#pragma once

// The signed-in account and the backend calls of the application core.
//
//   if (auto auth = signed_in_backend()) {
//     auto r = http::send(http::backend_rpc(*auth, "update_device_presence", body, 8s));
//   }

#include <chrono>
#include <optional>
#include <string>

#include "http/backend.hpp"
#include "lib/account.hpp"

namespace hl {

// The base URL, the publishable key and the signed-in account's token, for a
// call that acts for the account; none (the call is skipped) when the key is
// empty or nobody is signed in.
std::optional<http::BackendAuth> signed_in_backend();

inline constexpr std::chrono::seconds kMarkOfflineTimeout{3};

// Asks the backend to mark the PC offline; blocks for at most about 3 s and
// never reports a failure. Sends nothing while signed out.
void mark_device_offline(const std::string& pc_uuid);

}  // namespace hl
