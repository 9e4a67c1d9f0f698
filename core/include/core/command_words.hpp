#pragma once

// The phone's command words, in one table read by both programs: the
// desktop program's command handler, the helper's sealed queued commands and
// the helper's execution. Words are compared exactly (same case, same length).

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace hl {

enum class Command {
  shutdown,
  restart,
  hibernate,
  sleep,
  lock,
  media_playpause,
  media_next,
  media_prev,
  media_mute,
  volume_up,
  volume_down,
  session_handoff,
  account_deleted,
  phone_signed_out,
  mirror_stop,
};

// What a word asks of the PC: a power action (which the helper can carry out
// while the session is locked), the lock, a media or volume key, or a word
// about the phone's session and account, which only the desktop program knows.
enum class CommandKind { power, lock, media, session };

struct CommandWord {
  std::string_view word;
  Command command;
  CommandKind kind;
};

// Every word, the PC's actions in the order the backend's queue lists them.
inline constexpr std::array kCommandWords = {
    CommandWord{"shutdown", Command::shutdown, CommandKind::power},
    CommandWord{"restart", Command::restart, CommandKind::power},
    CommandWord{"hibernate", Command::hibernate, CommandKind::power},
    CommandWord{"sleep", Command::sleep, CommandKind::power},
    CommandWord{"lock", Command::lock, CommandKind::lock},
    CommandWord{"media_playpause", Command::media_playpause, CommandKind::media},
    CommandWord{"media_next", Command::media_next, CommandKind::media},
    CommandWord{"media_prev", Command::media_prev, CommandKind::media},
    CommandWord{"media_mute", Command::media_mute, CommandKind::media},
    CommandWord{"volume_up", Command::volume_up, CommandKind::media},
    CommandWord{"volume_down", Command::volume_down, CommandKind::media},
    CommandWord{"session_handoff", Command::session_handoff, CommandKind::session},
    CommandWord{"account_deleted", Command::account_deleted, CommandKind::session},
    CommandWord{"phone_signed_out", Command::phone_signed_out, CommandKind::session},
    CommandWord{"mirror_stop", Command::mirror_stop, CommandKind::session},
};

inline std::span<const CommandWord> command_words() { return kCommandWords; }

inline std::optional<CommandWord> find_command_word(std::string_view word) {
  for (const auto& w : kCommandWords)
    if (w.word == word) return w;
  return std::nullopt;
}

// The word is one the PC acts on (power, lock or media): the words a sealed
// command from the backend's queue may carry.
inline bool is_pc_action(CommandKind kind) { return kind != CommandKind::session; }

}  // namespace hl
