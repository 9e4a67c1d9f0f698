#pragma once

// The application shell as the native side sees it: a handle through which
// events reach the page, and the command channel that delivers the page's
// command calls. On this host the shell is the loopback page bridge
// (platform/page_bridge.hpp); a window and tray come later behind the same
// interface.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hl::platform {

// Emits a named event with a JSON payload (the payload is JSON text) to every
// connected page. Safe to call from any thread.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
};

// The answer to one command call: a JSON value (as text) or the error text the
// window shows.
struct CommandReply {
  bool ok = true;
  std::string body;  // JSON text when ok, the plain error text otherwise
};

// One command call from the page.
struct CommandCall {
  std::string name;
  // The arguments: the text of a JSON object. Ignored when `raw` is set.
  std::string args_json = "{}";
  // A raw byte payload in place of JSON arguments (no command accepts one).
  std::optional<std::string> raw;
  // Takes the one answer of the call; may be called from any thread.
  std::function<void(CommandReply)> answer;
};

// Called once per command call. Returns false, without answering, when the
// dispatcher does not know the name; the shell then answers "Command <name>
// not found" itself. Returns true when the call is taken, and `answer` is then
// called exactly once, now or later.
using CommandSink = std::function<bool(CommandCall call)>;

// The shell's own answer to a name no dispatcher knows.
inline std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

}  // namespace hl::platform
