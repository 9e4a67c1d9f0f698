#pragma once

// The application shell as the native side sees it: a handle through which
// events reach the page, and the command channel that delivers the page's
// command calls. On this host the shell is the loopback page bridge
// (platform/linux/page_bridge.cpp); a window and tray come later behind the
// same interface.

#include <functional>
#include <memory>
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

// Called once per command call; `answer` must be called exactly once, from any
// thread. `handled` false means the dispatcher does not know the name and the
// shell answers it as not handled.
using CommandSink = std::function<void(std::string name, std::string args_json,
                                       std::function<void(CommandReply)> answer)>;

}  // namespace hl::platform
