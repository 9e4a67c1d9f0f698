#pragma once

// One running copy of the program per user: the first start listens on a unix
// socket in a folder only the user can enter; a later start hands its
// arguments and working folder to the first over it and ends.
//
// Wire form, one connection per hand-over: the second start writes one JSON
// object {"args": [<program path>, ...], "cwd": "<folder>"} and closes its side;
// the first answers "ok\n". Connections from another user id are refused.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hl::platform {

struct SecondStart {
  std::vector<std::string> args;  // the program path first
  std::string cwd;
};

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // Stops listening and removes the socket.
  virtual void stop() = 0;
};

using SecondStartSink = std::function<void(SecondStart)>;

enum class InstanceRole { first, handed_over };

struct InstanceClaim {
  InstanceRole role;
  std::shared_ptr<SingleInstance> instance;  // set for the first start
};

// Hands `me` to a copy already listening at `socket_path` (role handed_over),
// or starts listening there (role first); `sink` then gets every later start,
// on a thread of the listener's own. A socket left by a copy that ended is
// replaced.
std::expected<InstanceClaim, std::string> claim_single_instance(const std::filesystem::path& socket_path,
                                                                const SecondStart& me, SecondStartSink sink);

// Reads one hand-over message; an error for anything but the wire form.
std::expected<SecondStart, std::string> parse_second_start(const std::string& text);

// <runtime folder>/harborlume/instance.sock, the runtime folder being
// $XDG_RUNTIME_DIR, else the local data folder.
std::filesystem::path default_instance_socket();

}  // namespace hl::platform
