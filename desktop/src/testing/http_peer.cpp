/*
 * Runs a small HTTP server on a background thread that starts in the constructor and is joined in
 * the destructor. The serving loop accepts a connection and answers it itself or on a new thread;
 * answering reads one request, records it, picks a reply by path and sends it. One mutex guards
 * the scripts, handlers, recorded requests and flags shared with the test's thread. It is released
 * before a handler runs, before a delay and before anything is sent, so a slow answer does not
 * block the test's calls.
 */
#include "testing/http_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace hl::test_support {
namespace {

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has
    // already left into an error return; otherwise SIGPIPE could end the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string lower(std::string s) {
  // std::tolower needs a value in the range of unsigned char, so the lambda takes one; a negative
  // char would be undefined behaviour.
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t\r");
  return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

}  // namespace

HttpPeer::HttpPeer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 16);
  // The address was bound with port 0, which lets the system choose a free port; the chosen one is
  // read back here for the URLs.
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the new thread uses the listening socket at once.
  thread_ = std::thread([this] { serve(); });
}

HttpPeer::~HttpPeer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The serving thread is joined first because it is the one that adds to answering_. After that
  // the list no longer changes and can be walked without the lock. A handler that still holds its
  // answer back would block these joins.
  thread_.join();
  for (auto& t : answering_) t.join();
  ::close(listener_);
}

void HttpPeer::script(const std::string& path, PeerReply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

void HttpPeer::handle(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  if (handler) {
    handlers_[path] = std::move(handler);
  } else {
    handlers_.erase(path);  // back to its script
  }
}

void HttpPeer::handle_others(Handler handler) {
  std::lock_guard lock(mutex_);
  others_ = std::move(handler);
}

void HttpPeer::serve_concurrently(bool on) {
  std::lock_guard lock(mutex_);
  concurrently_ = on;
}

std::string HttpPeer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<PeerRequest> HttpPeer::requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can read it while further requests arrive.
  return requests_;
}

void HttpPeer::serve() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd p{listener_, POLLIN, 0};
    // The wait is limited to 50 ms so that the loop returns to the stop flag even when nobody
    // connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    bool concurrently = false;
    {
      std::lock_guard lock(mutex_);
      concurrently = concurrently_;
    }
    if (concurrently) {
      // The thread takes fd by value and closes it itself. It is kept for the destructor to join,
      // because destroying a joinable std::thread ends the program.
      std::thread t([this, fd] {
        answer(fd);
        ::close(fd);
      });
      std::lock_guard lock(mutex_);
      answering_.push_back(std::move(t));
      continue;
    }
    answer(fd);
    ::close(fd);
  }
}

// Reads one request from fd and answers it; the caller closes fd on every path. A request that
// stalls for 5 seconds or breaks off is dropped without being recorded.
void HttpPeer::answer(int fd) {
  std::string data;
  char buf[8192];
  std::size_t head_end = std::string::npos;
  // The total size of the request stays unknown until the head is complete; npos keeps the loop
  // reading until then.
  std::size_t need = std::string::npos;
  PeerRequest request;
  while (need == std::string::npos || data.size() < need) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      std::string_view head(data.data(), head_end);
      auto first = head.find("\r\n");
      std::string_view line = head.substr(0, first);
      auto sp1 = line.find(' ');
      auto sp2 = line.find(' ', sp1 + 1);
      request.method = std::string(line.substr(0, sp1));
      // In "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so six characters from position 4
      // give "/a?x=1".
      request.path = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      std::size_t length = 0;
      std::size_t at = first == std::string_view::npos ? head.size() : first + 2;
      while (at < head.size()) {
        auto end = head.find("\r\n", at);
        if (end == std::string_view::npos) end = head.size();
        std::string_view h = head.substr(at, end - at);
        auto colon = h.find(':');
        if (colon != std::string_view::npos) {
          std::string name = lower(std::string(h.substr(0, colon)));
          std::string value = trim(h.substr(colon + 1));
          if (name == "content-length") length = std::stoul(value);
          request.headers.emplace_back(std::move(name), std::move(value));
        }
        at = end + 2;
      }
      // Counted from the start of the data, because part of the body may have arrived with the
      // head. A head of 40 bytes and a length of 5 need 40 + 4 + 5 = 49 bytes. Without
      // Content-Length the body is empty.
      need = head_end + 4 + length;
    }
  }
  request.body = data.substr(head_end + 4, need - head_end - 4);
  // Replies are looked up without the query; the recorded request keeps it.
  const std::string path = request.path.substr(0, request.path.find('?'));

  PeerReply reply;
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the reply is chosen, so a test can see a request whose answer is still held
    // back, hung up or never sent.
    requests_.push_back(request);
    auto it = replies_.find(path);
    // A path's own handler wins over its script, the script over the general handler, and 404 is
    // what remains.
    if (auto h = handlers_.find(path); h != handlers_.end()) {
      handler = h->second;
    } else if (it != replies_.end()) {
      reply = it->second;
    } else if (others_) {
      handler = others_;
    } else {
      reply.status = 404;
      reply.body = "no such path";
    }
  }
  if (handler) reply = handler(request);  // outside the lock: it may wait for the test
  // The delay and the failure flags apply to a handler's reply just as to a scripted one, and the
  // delay runs before a hang-up too.
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  if (reply.hang_up) return;
  if (reply.silent) {
    // A backend that took the request and never answers: the client's own
    // time limit ends the exchange, and its hang-up ends the wait here.
    for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 60'000) > 0; p.revents = 0)
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    return;
  }
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\nConnection: close\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  if (reply.with_length) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  head += "\r\n";
  send_all(fd, head);
  if (reply.piece == 0) {
    send_all(fd, reply.body);
    return;
  }
  for (std::size_t at = 0; at < reply.body.size(); at += reply.piece) {
    send_all(fd, std::string_view(reply.body).substr(at, reply.piece));
    // No pause follows the last piece: a body of 10 bytes in pieces of 4 goes out as 4, 4 and 2
    // with two pauses.
    if (reply.pause.count() > 0 && at + reply.piece < reply.body.size()) std::this_thread::sleep_for(reply.pause);
  }
}

}  // namespace hl::test_support
