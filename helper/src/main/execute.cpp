#include "main/execute.hpp"

#include <string>
#include <thread>

#include "core/command_words.hpp"
#include "core/global.hpp"
#include "main/log.hpp"
#include "platform/command_line.hpp"
#include "platform/power.hpp"
#include "platform/user_session.hpp"

namespace hl::helper {

namespace {
Global<std::string> SELF_PROGRAM_OVERRIDE;
}  // namespace

std::string self_program_path() {
  if (auto p = SELF_PROGRAM_OVERRIDE.get(); !p.empty()) return p;
  return platform::current_executable_path();
}

void set_self_program_for_testing(std::string path) { SELF_PROGRAM_OVERRIDE.set(std::move(path)); }

namespace {

bool power_off(const CommandWord& found) {
  platform::enable_shutdown_privilege();
  auto r = platform::initiate_shutdown(found.command == Command::restart);
  if (!r) {
    write_helper_log("execute: shutdown: " + r.error());
    return false;
  }
  if (!r->empty()) write_helper_log("execute: " + std::string(found.word) + ": " + *r);
  return true;
}

bool suspend_soon(const CommandWord& found) {
  const bool hibernate = found.command == Command::hibernate;
  std::thread([hibernate] { suspend(hibernate); }).detach();
  return true;
}

bool lock(const CommandWord&) { return launch_in_active_session(); }

// What the helper does for each of the phone's words it acts on (the words
// themselves are core/command_words.cpp's, shared with the desktop program).
// Media and volume words, the session's words and unknown words have no
// effect here; they are only logged.
struct WordAction {
  Command command;
  bool (*run)(const CommandWord&);
};

constexpr WordAction kWordActions[] = {
    {Command::shutdown, &power_off},      // at once
    {Command::restart, &power_off},       // at once
    {Command::sleep, &suspend_soon},      // on a thread of its own
    {Command::hibernate, &suspend_soon},  // on a thread of its own
    {Command::lock, &lock},               // a --lock copy in the console user's session
};

}  // namespace

bool execute(std::string_view word) {
  write_helper_log("execute: " + std::string(word));
  const auto found = find_command_word(word);
  if (!found) return true;
  for (const WordAction& action : kWordActions)
    if (action.command == found->command) return action.run(*found);
  return true;
}

void suspend(bool hibernate) {
  platform::enable_shutdown_privilege();
  auto r = platform::set_suspend_state(hibernate);
  if (!r) {
    write_helper_log("execute: suspend: " + r.error());
  } else if (!r->empty()) {
    write_helper_log(std::string("execute: ") + (hibernate ? "hibernate" : "sleep") + ": " + *r);
  }
}

bool launch_in_active_session() {
  const std::string command_line = "\"" + self_program_path() + "\" --lock";
  const std::uint32_t session = platform::active_console_session_id();
  if (session == platform::kNoConsoleSession) {
    write_helper_log("active-session: no console session");
    return false;
  }
  auto started = platform::launch_in_session(session, command_line);
  if (!started) {
    if (started.error() == platform::SessionLaunchError::no_user_token) {
      write_helper_log("active-session: no user token (pre-login / no one logged in)");
    } else {
      write_helper_log("active-session: CreateProcessAsUserW failed");
    }
    return false;
  }
  write_helper_log("active-session: launched: " + command_line);
  return true;
}

}  // namespace hl::helper
