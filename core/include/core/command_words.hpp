#pragma once

// The phone's command words, in one table read by both programs: the
// desktop program's command handler, the helper's sealed queued commands and
// the helper's execution. Words are compared exactly (same case, same length).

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
std::span<const CommandWord> command_words();

std::optional<CommandWord> find_command_word(std::string_view word);
// The word is one the PC acts on (power, lock or media): the words a sealed
// command from the backend's queue may carry.
bool is_pc_action(CommandKind kind);

}  // namespace hl
