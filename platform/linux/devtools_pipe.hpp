#pragma once

// A DevTools connection to the browser over the browser's debugging pipe
// (--remote-debugging-pipe: it reads fd 3 and writes fd 4, one JSON message
// per NUL-terminated record). Both fds are one end of a socket pair whose
// other end only this process holds: unlike a debugging port, no other local
// process can reach it. Calls are answered by id, events go to a sink.
// Private to platform/linux (the window).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

namespace hl::platform::detail {

class Cdp {
 public:
  using json = nlohmann::json;
  using EventSink = std::function<void(const json&)>;
  static constexpr std::chrono::milliseconds kCallTimeout{5'000};

  // Takes `fd`, our end of the pair.
  void open(int fd, EventSink events);
  ~Cdp();
  // Ends the connection; the reader reports "hl.disconnected" once.
  void close();
  bool alive();
  // One call and its answer (the "result" object), or why there is none.
  std::expected<json, std::string> call(const std::string& method, json params = json::object(),
                                        const std::string& session = {},
                                        std::chrono::milliseconds timeout = kCallTimeout);

 private:
  bool write_all(const std::string& text);
  void read_loop();
  void deliver(std::string_view text);

  static constexpr std::size_t kMaxMessage = 256u * 1024u * 1024u;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::mutex write_mutex_;
  std::condition_variable cv_;
  std::map<int, json> replies_;
  std::set<int> waiting_;
  int next_id_ = 0;
  bool closed_ = false;
  EventSink events_;
};

}  // namespace hl::platform::detail
