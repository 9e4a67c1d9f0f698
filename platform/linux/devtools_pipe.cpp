/*
 * Sends DevTools calls over a socket and matches the answers to them by id. A call registers its
 * id, writes its record and waits on cv_, while the reader thread cuts the incoming stream into
 * records and either stores a reply or passes an event to the sink. mutex_ guards the ids, replies
 * and closed_; write_mutex_ only keeps records from mixing.
 */
#include "devtools_pipe.hpp"

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace hl::platform::detail {

// The thread starts last because it uses fd_ and events_ at once. Call this once per object:
// assigning over a running std::thread ends the process.
void Cdp::open(int fd, EventSink events) {
  fd_ = fd;
  events_ = std::move(events);
  reader_ = std::thread([this] { read_loop(); });
}

Cdp::~Cdp() {
  close();
  if (fd_ >= 0) ::close(fd_);
}

void Cdp::close() {
  {
    std::lock_guard lock(mutex_);
    // The reader sets closed_ itself when the connection drops, so a closed connection may still
    // have a thread to join.
    if (closed_ && !reader_.joinable()) return;
    closed_ = true;
  }
  // Wakes the reader; the descriptor itself is closed with the object.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  cv_.notify_all();
  if (reader_.joinable()) {
    // An event sink may call close() on the reader thread, which cannot join itself.
    if (reader_.get_id() == std::this_thread::get_id())
      reader_.detach();
    else
      reader_.join();
  }
}

bool Cdp::alive() {
  std::lock_guard lock(mutex_);
  return !closed_;
}

// Do not call this from the event sink: that runs on the reader thread, which could then not read
// the answer.
std::expected<Cdp::json, std::string> Cdp::call(const std::string& method, json params, const std::string& session,
                                                std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (closed_) return std::unexpected(std::string("The window is closed."));
  int id = ++next_id_;
  json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) msg["sessionId"] = session;
  std::string text = msg.dump(-1, ' ', false, json::error_handler_t::replace);
  text.push_back('\0');
  // Registered before sending, since deliver() drops a reply whose id is not waiting.
  waiting_.insert(id);
  lock.unlock();
  bool written = write_all(text);
  lock.lock();
  if (!written) {
    waiting_.erase(id);
    return std::unexpected(std::string("The window's DevTools connection failed."));
  }
  bool answered = cv_.wait_for(lock, timeout, [&] { return closed_ || replies_.contains(id); });
  waiting_.erase(id);
  auto it = replies_.find(id);
  if (it == replies_.end()) return std::unexpected(answered ? std::string("The window is closed.") : method + " did not answer.");
  json reply = std::move(it->second);
  replies_.erase(it);
  if (reply.contains("error")) return std::unexpected(reply["error"].value("message", std::string("DevTools error")));
  return reply.value("result", json::object());
}

bool Cdp::write_all(const std::string& text) {
  std::lock_guard wlock(write_mutex_);
  std::size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
    ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void Cdp::read_loop() {
  std::string pending;
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    if (pending.size() > kMaxMessage) break;  // a browser gone wrong; end the window
    std::size_t from = 0;
    // Bytes after the last NUL stay in pending: from "A\0B", A is delivered and B waits for the
    // next chunk.
    for (std::size_t nul; (nul = pending.find('\0', from)) != std::string::npos; from = nul + 1)
      deliver(std::string_view(pending).substr(from, nul - from));
    pending.erase(0, from);
  }
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
  if (events_) events_(json{{"method", "hl.disconnected"}});
}

void Cdp::deliver(std::string_view text) {
  json msg = json::parse(text, nullptr, false);
  if (!msg.is_object()) return;
  if (msg.contains("id") && msg["id"].is_number_integer()) {
    int id = msg["id"].get<int>();
    std::lock_guard lock(mutex_);
    // An answer nobody waits for any more (its call timed out) is dropped.
    if (!waiting_.contains(id)) return;
    replies_[id] = std::move(msg);
    cv_.notify_all();
  } else if (events_) {
    events_(msg);
  }
}

}  // namespace hl::platform::detail
