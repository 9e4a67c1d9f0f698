/*
 * Keeps the issued pairing codes in one table and judges them by a single rule, use_of, which the
 * check and the claim share. Issuing a code also sweeps out the outdated ones, so the table
 * shrinks only when a new code is issued.
 */
#include "pairing/pairing_tokens.hpp"

#include <unordered_map>

#include "core/global.hpp"

namespace hl::pairing {
namespace {

struct PairingToken {
  std::string token;
  std::int64_t issued_at_ms = 0;
  bool used = false;
};

// PAIRING_TOKENS: token text -> entry.
Global<std::unordered_map<std::string, PairingToken>> PAIRING_TOKENS;

PairingTokenUse use_of(const std::unordered_map<std::string, PairingToken>& table, const std::string& token,
                       std::int64_t now_ms) {
  auto it = table.find(token);
  if (it == table.end()) return PairingTokenUse::unknown;
  // Tested before the age, so a spent code answers used even after its 60 s, until a later issue
  // drops it and it becomes unknown.
  if (it->second.used) return PairingTokenUse::used;
  if (now_ms - it->second.issued_at_ms >= kPairingTokenLifetimeMs) return PairingTokenUse::expired;
  return PairingTokenUse::accepted;
}

}  // namespace

void issue_pairing_token(const std::string& token, std::int64_t issued_at_ms) {
  PAIRING_TOKENS.update([&](auto& table) {
    std::erase_if(table, [&](const auto& e) { return issued_at_ms - e.second.issued_at_ms >= kPairingTokenLifetimeMs; });
    table[token] = PairingToken{token, issued_at_ms, false};
  });
}

PairingTokenUse check_pairing_token(const std::string& token, std::int64_t now_ms) {
  return PAIRING_TOKENS.read([&](const auto& table) { return use_of(table, token, now_ms); });
}

PairingTokenUse claim_pairing_token(const std::string& token, std::int64_t now_ms) {
  return PAIRING_TOKENS.update([&](auto& table) {
    // Judged and marked inside one update, so two claims of the same code cannot both get
    // accepted.
    const PairingTokenUse use = use_of(table, token, now_ms);
    if (use == PairingTokenUse::accepted) table[token].used = true;
    return use;
  });
}

std::size_t pairing_token_count() {
  return PAIRING_TOKENS.read([](const auto& table) { return table.size(); });
}

}  // namespace hl::pairing
