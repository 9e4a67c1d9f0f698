#pragma once

// For tests run as root: a child process that runs as another account and
// holds loopback sockets there, ended by its process id when the test is
// done. The account is a plain number: the kernel needs no account entry to
// give a socket its owner.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace hl::platform::testing {

// An account number no entry of this machine uses.
inline constexpr std::uint32_t kOtherAccount = 4'000'017;

inline sockaddr_in ipv4_address(std::uint32_t address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(address);
  return a;
}

// The child runs `body(report)` as `uid` after fork (so the body keeps to
// plain system calls: no allocation, no locks). The body writes one byte to
// `report` once it is ready, and may write more bytes later (what it
// received); it should then wait forever. The parent waits for the first byte.
class ProcessAs {
 public:
  template <class Body>
  ProcessAs(std::uint32_t uid, Body body) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe_fds[0]);
      // Room for as many sockets as the system lets one process hold.
      rlimit files{};
      if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &files);
      }
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
      body(pipe_fds[1]);
      ::_exit(3);
    }
    ::close(pipe_fds[1]);
    report_ = pipe_fds[0];
    char one = 0;
    ready_ = pid_ > 0 && ::read(report_, &one, 1) == 1;
  }
  ProcessAs(const ProcessAs&) = delete;
  ProcessAs& operator=(const ProcessAs&) = delete;
  ~ProcessAs() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // What the child reported after it was ready, waiting up to `wait_ms` for
  // the first byte and taking what has come by then.
  std::string reported(int wait_ms) {
    std::string out;
    pollfd p{report_, POLLIN, 0};
    char buf[4096];
    while (::poll(&p, 1, out.empty() ? wait_ms : 0) > 0) {
      const ssize_t n = ::read(report_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  bool ready_ = false;
};

inline void say_ready(int report) {
  const char one = 1;
  (void)!::write(report, &one, 1);
}

// A listening socket at address:port (SO_REUSEADDR, as a server restarting
// would), or with `dual_stack` on [::]:port for both IPv4 and IPv6; with
// `wait_until_free` the port is taken as soon as it is free (within ten
// seconds). -1 when it cannot be had. Plain system calls only (for after fork).
inline int listen_on(std::uint32_t address, std::uint16_t port, bool dual_stack, bool wait_until_free) {
  const int s = ::socket(dual_stack ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  const int one = 1, zero = 0;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (dual_stack && ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
    ::close(s);
    return -1;
  }
  const sockaddr_in a = ipv4_address(address, port);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(port);
  a6.sin6_addr = in6addr_any;
  auto bind_once = [&] {
    return dual_stack ? ::bind(s, reinterpret_cast<const sockaddr*>(&a6), sizeof a6) == 0
                      : ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  };
  const timespec pause{0, 5'000'000};
  bool bound = bind_once();
  for (int tries = 0; !bound && wait_until_free && tries < 2000; ++tries) {
    ::nanosleep(&pause, nullptr);
    bound = bind_once();
  }
  if (!bound || ::listen(s, 16) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Copies what the connection `c` sends to `report` until it ends.
inline void report_all(int c, int report) {
  char buf[4096];
  for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) (void)!::write(report, buf, static_cast<std::size_t>(n));
}

// A body for ProcessAs: listens (listen_on) on address:port, or with
// `dual_stack` on [::]:port, then accepts connections one by one and reports
// every byte they send; or, without `accepts`, leaves them waiting in its queue.
inline auto listen_and_report(std::uint32_t address, std::uint16_t port, bool accepts = true, bool dual_stack = false) {
  return [address, port, accepts, dual_stack](int report) {
    const int s = listen_on(address, port, dual_stack, false);
    if (s < 0) ::_exit(4);
    say_ready(report);
    while (!accepts) ::pause();
    for (;;) {
      const int c = ::accept(s, nullptr, nullptr);
      if (c < 0) continue;
      report_all(c, report);
      ::close(c);
    }
  };
}

// A body for ProcessAs, run as root: listens on 127.0.0.1:port as soon as it
// is free and hands each accepted connection to a child of account `uid`, as
// inetd-style services and port forwarders do (the connection's socket stays
// root's in the kernel's eyes: its owner is its acceptor). The child writes
// `opening` (a line that passes for the listener's greeting) and reports
// every byte it receives until the connection ends.
inline auto listen_and_hand_over(std::uint16_t port, std::uint32_t uid, std::string opening) {
  return [port, uid, opening = std::move(opening)](int report) {
    const int s = listen_on(INADDR_LOOPBACK, port, false, true);
    if (s < 0) ::_exit(4);
    say_ready(report);
    for (;;) {
      const int c = ::accept(s, nullptr, nullptr);
      if (c < 0) continue;
      if (::fork() == 0) {
        ::close(s);
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        (void)!::write(c, opening.data(), opening.size());
        report_all(c, report);
        ::_exit(0);
      }
      ::close(c);
    }
  };
}

// A body for ProcessAs: opens `count` connections to 127.0.0.1:port that never
// send a byte and holds them.
inline auto hold_connections(std::uint16_t port, int count) {
  return [port, count](int report) {
    const sockaddr_in a = ipv4_address(INADDR_LOOPBACK, port);
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    }
    say_ready(report);
    for (;;) ::pause();
  };
}

// A body for ProcessAs: `count` listeners (at most 19,000: a process may
// hold no more here) on 127.0.0.<address> at ports from 10000 up, below the
// range the system hands out, so that nobody's free port is taken. A few of
// them make the kernel's table of sockets as long as a busy machine's.
inline auto crowd_of_listeners(int count, std::uint8_t address) {
  return [count, address](int report) {
    for (int i = 0; i < count; ++i) {
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      const sockaddr_in a = ipv4_address(0x7F000000U | address, static_cast<std::uint16_t>(10'000 + i));
      if (s < 0 || ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0) ::_exit(5);
    }
    say_ready(report);
    for (;;) ::pause();
  };
}

// A body for ProcessAs: `per_second` new connections a second to
// 127.0.0.1:port that never send a byte, each held until `hold` newer ones
// are open (or the server closes it).
inline auto flood_of_connections(std::uint16_t port, int per_second, int hold) {
  return [port, per_second, hold](int report) {
    constexpr int kMaxHold = 4096;
    static int held[kMaxHold];
    const int ring = hold < kMaxHold ? hold : kMaxHold;
    for (int i = 0; i < ring; ++i) held[i] = -1;
    const sockaddr_in a = ipv4_address(INADDR_LOOPBACK, port);
    const timespec gap{0, 1'000'000'000L / per_second};
    say_ready(report);
    for (long n = 0;; ++n) {
      int& slot = held[n % ring];
      if (slot >= 0) ::close(slot);
      slot = ::socket(AF_INET, SOCK_STREAM, 0);
      if (slot >= 0 && ::connect(slot, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(slot);
        slot = -1;
      }
      ::nanosleep(&gap, nullptr);
    }
  };
}

}  // namespace hl::platform::testing
