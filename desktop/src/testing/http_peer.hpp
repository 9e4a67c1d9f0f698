#pragma once

// A small scripted HTTP/1.1 server on 127.0.0.1 for tests: each path answers
// with its scripted reply (a body sent whole, or in pieces with a pause
// between them, with or without Content-Length); every request is kept.
// Connections are served one at a time, or each on a thread of its own, and
// closed after each answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hl::test_support {

struct PeerReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length / Connection
  bool with_length = true;                 // false: no Content-Length, the body ends with the connection
  std::size_t piece = 0;                   // > 0: send the body in pieces of this size
  std::chrono::milliseconds pause{0};      // between pieces
  std::chrono::milliseconds delay{0};      // before the answer
  bool hang_up = false;                    // close the connection without an answer (a backend that is down)
  bool silent = false;                     // never answer; the connection stays until the client gives up
};

struct PeerRequest {
  std::string method;
  std::string path;  // with the query
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
};

class HttpPeer {
 public:
  HttpPeer();
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  // The reply for a path (without the query); an unscripted path answers 404.
  void script(const std::string& path, PeerReply reply);
  // A path whose reply a function makes from the request, on the peer's
  // thread: a backend that keeps state, or holds an answer back until the
  // test lets it go (no other connection is served meanwhile). An empty
  // function gives the path back to its script.
  using Handler = std::function<PeerReply(const PeerRequest&)>;
  void handle(const std::string& path, Handler handler);
  // The handler of every path that has neither a script nor a handler of its
  // own (an empty function: those answer 404 again).
  void handle_others(Handler handler);
  // Each connection served on a thread of its own from the next one on: a
  // backend that holds one answer back while it gives others.
  void serve_concurrently(bool on);

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "") const;

  std::vector<PeerRequest> requests() const;

 private:
  void serve();
  void answer(int fd);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, PeerReply> replies_;
  std::map<std::string, Handler> handlers_;
  Handler others_;
  bool concurrently_ = false;
  std::vector<std::thread> answering_;  // the connections served concurrently
  std::vector<PeerRequest> requests_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace hl::test_support
