/*
 * Lets one running copy of the program per user own a Unix socket, while later starts send it
 * their arguments and working folder and then leave. claim_single_instance() first tries to hand
 * over; if nobody listens, it binds the socket and returns a Listener, whose thread parses each
 * message and passes it to the sink. A message has no length field: it ends when the sender shuts
 * its writing side, which must happen before the sender waits for the answer. The sink runs on the
 * Listener's thread, not on the one that made the claim.
 */
#include "platform/single_instance.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace hl::platform {
namespace {

using nlohmann::json;
// Checked after each chunk is appended, so a message can pass the limit by up to one 4096-byte
// buffer before it is dropped.
constexpr std::size_t kMaxMessage = 1u << 20;

// Takes the number as an argument so that a caller can save errno before close() or another call
// changes it.
std::string errno_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

std::expected<sockaddr_un, std::string> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  // The path needs room for its terminating null, hence >=: with Linux's 108-byte sun_path the
  // longest path is 107 bytes. A longer one is refused, since cutting it would name another
  // socket.
  if (p.size() >= sizeof(addr.sun_path)) return std::unexpected("The instance socket path is too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // send() may take only part of the text, so the loop goes on from `done`. MSG_NOSIGNAL turns a
    // peer that has gone into an error instead of a SIGPIPE.
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer closes its side, with a deadline per read.
std::optional<std::string> read_all(int fd, int timeout_ms) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    // A timeout (0) counts as a failure like an error does, and what was read so far is dropped.
    // The time starts anew for each chunk, so it does not limit the whole message.
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // The end of the stream is the only success. A peer that closes without sending gives an empty
    // string, not nullopt.
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxMessage) return std::nullopt;
  }
}

// Owns the listening descriptor and the socket file from construction on, and gives up both in
// stop().
class Listener final : public SingleInstance {
 public:
  Listener(int fd, std::filesystem::path path, SecondStartSink sink)
      : fd_(fd), path_(std::move(path)), sink_(std::move(sink)) {
    // The poll in loop() has no timeout, so a byte in this pipe is what wakes it for stop().
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { loop(); });
  }
  ~Listener() override { stop(); }

  void stop() override {
    // The exchange lets only the first call do the work, so the destructor may follow an explicit
    // stop().
    if (stopped_.exchange(true)) return;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) {
      // The sink runs on this thread and may call stop(); a thread that joined itself would
      // deadlock.
      if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
      else
        thread_.join();
    }
    ::close(fd_);
    for (int& w : wake_)
      if (w >= 0) ::close(w);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

 private:
  void loop() {
    while (!stopped_) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int r = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || stopped_ || (fds[1].revents & POLLIN)) return;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      serve(conn);
      ::close(conn);
    }
  }

  void serve(int conn) {
    // Only the same user may hand us paths and links.
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies the peer's user id, so the sender cannot choose it. If it cannot be read
    // or differs, the connection is closed without an answer.
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) return;
    // Connections are served one at a time, so a silent sender holds up the next one for these two
    // seconds.
    auto text = read_all(conn, 2000);
    if (!text) return;
    auto start = parse_second_start(*text);
    if (!start) {
      (void)write_all(conn, "error: " + start.error() + "\n");
      return;
    }
    (void)write_all(conn, "ok\n");
    // Runs after the answer has been sent, so a slow sink does not use up the sender's five-second
    // wait. It does delay the next connection.
    if (sink_) sink_(std::move(*start));
  }

  int fd_;
  std::filesystem::path path_;
  SecondStartSink sink_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> stopped_{false};
};

// Tries to hand `me` over; true when a listener took it.
std::expected<bool, std::string> hand_over(const sockaddr_un& addr, const SecondStart& me) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("The instance socket could not be made: " + errno_text(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    // Refused means a socket file without a listener, ENOENT means no file at all. Both tell the
    // caller that it may become the first copy; other errors end the claim.
    if (e == ECONNREFUSED || e == ENOENT) return false;
    return std::unexpected("The running copy could not be reached: " + errno_text(e));
  }
  json msg = {{"args", me.args}, {"cwd", me.cwd}};
  // Arguments are arbitrary bytes, and dump() would throw on invalid UTF-8; with `replace` such
  // bytes arrive as replacement characters.
  bool sent = write_all(fd, msg.dump(-1, ' ', false, json::error_handler_t::replace));
  ::shutdown(fd, SHUT_WR);
  // The shutdown above marks the end of the message. Without it the listener would keep reading
  // until its two seconds ran out and drop the message.
  auto answer = sent ? read_all(fd, 5000) : std::nullopt;
  ::close(fd);
  if (!answer) return std::unexpected(std::string("The running copy did not take the arguments."));
  if (!answer->starts_with("ok")) return std::unexpected("The running copy refused the arguments: " + *answer);
  return true;
}

}  // namespace

std::expected<SecondStart, std::string> parse_second_start(const std::string& text) {
  // With exceptions off, broken JSON gives a discarded value, which is not an object and so falls
  // into the error below.
  json msg = json::parse(text, nullptr, false);
  if (!msg.is_object() || !msg.contains("args") || !msg["args"].is_array())
    return std::unexpected(std::string("A hand-over must be a JSON object with an \"args\" list."));
  SecondStart out;
  for (auto& a : msg["args"]) {
    if (!a.is_string()) return std::unexpected(std::string("Every hand-over argument must be a text."));
    out.args.push_back(a.get<std::string>());
  }
  // "cwd" may be absent and then keeps its default, but one of another type refuses the whole
  // message. Unknown keys are ignored.
  if (auto c = msg.find("cwd"); c != msg.end()) {
    if (!c->is_string()) return std::unexpected(std::string("The hand-over's \"cwd\" must be a text."));
    out.cwd = c->get<std::string>();
  }
  return out;
}

std::filesystem::path default_instance_socket() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty variable counts as unset; otherwise the path would become relative to the working
  // folder.
  std::filesystem::path base = runtime && *runtime ? std::filesystem::path(runtime)
                                                  : local_app_data_dir().value_or(std::filesystem::temp_directory_path());
  return base / "harborlume" / "instance.sock";
}

std::expected<InstanceClaim, std::string> claim_single_instance(const std::filesystem::path& socket_path,
                                                                const SecondStart& me, SecondStartSink sink) {
  auto addr = address_of(socket_path);
  if (!addr) return std::unexpected(addr.error());
  if (auto made = make_private_dirs(socket_path.parent_path()); !made)
    return std::unexpected("The instance folder could not be made: " + made.error());
  // A folder someone else can enter could hold a socket that is not ours.
  struct stat st{};
  // Any group or other permission bit refuses the folder: 0750 & 077 leaves 050, 0700 leaves 0.
  if (::stat(socket_path.parent_path().c_str(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected("The instance folder " + socket_path.parent_path().string() + " is not private to this user.");

  // Each round hands over first and binds second, so a start that finds the address taken goes
  // back to try the new owner, three times at most.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto handed = hand_over(*addr, me);
    if (!handed) return std::unexpected(handed.error());
    if (*handed) return InstanceClaim{InstanceRole::handed_over, nullptr};

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected("The instance socket could not be made: " + errno_text(errno));
    // Nobody listens: a socket file left behind is stale.
    std::error_code ec;
    std::filesystem::remove(socket_path, ec);
    // bind() fails with EADDRINUSE on an existing file even when nobody listens, which is why the
    // stale one had to be removed first.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0 && ::listen(fd, 16) == 0) {
      ::chmod(socket_path.c_str(), 0600);
      // The sink is moved only on this returning path, so it is still whole in a later round if an
      // earlier bind failed. The Listener closes `fd` from here on.
      return InstanceClaim{InstanceRole::first, std::make_shared<Listener>(fd, socket_path, std::move(sink))};
    }
    int e = errno;
    ::close(fd);
    if (e != EADDRINUSE) return std::unexpected("The instance socket could not listen: " + errno_text(e));
    // Another start won the race: hand over to it.
  }
  return std::unexpected(std::string("The instance socket is in use and does not answer."));
}

}  // namespace hl::platform
