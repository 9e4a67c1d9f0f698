/*
 * Maps the exact text of a command to its Command value and its kind, through one constant table
 * that both the listing and the lookup read.
 */
#include "core/command_words.hpp"

#include <array>

namespace hl {

namespace {

using C = Command;
using K = CommandKind;

constexpr std::array kCommandWords = {
    CommandWord{"shutdown", C::shutdown, K::power},
    CommandWord{"restart", C::restart, K::power},
    CommandWord{"hibernate", C::hibernate, K::power},
    CommandWord{"sleep", C::sleep, K::power},
    CommandWord{"lock", C::lock, K::lock},
    CommandWord{"media_playpause", C::media_playpause, K::media},
    CommandWord{"media_next", C::media_next, K::media},
    CommandWord{"media_prev", C::media_prev, K::media},
    CommandWord{"media_mute", C::media_mute, K::media},
    CommandWord{"volume_up", C::volume_up, K::media},
    CommandWord{"volume_down", C::volume_down, K::media},
    CommandWord{"session_handoff", C::session_handoff, K::session},
    CommandWord{"account_deleted", C::account_deleted, K::session},
    CommandWord{"phone_signed_out", C::phone_signed_out, K::session},
    CommandWord{"mirror_stop", C::mirror_stop, K::session},
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const CommandWord> command_words() { return kCommandWords; }

std::optional<CommandWord> find_command_word(std::string_view word) {
  // A linear scan that compares length and case exactly: "Lock" falls through to nullopt.
  for (const auto& w : kCommandWords)
    if (w.word == word) return w;
  return std::nullopt;
}

// Excludes session alone, so a kind added later counts as a PC action unless it is named here.
bool is_pc_action(CommandKind kind) { return kind != CommandKind::session; }

}  // namespace hl
