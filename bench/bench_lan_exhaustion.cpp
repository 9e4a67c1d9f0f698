// The LAN server under connection exhaustion and held-back bodies, in-process
// on loopback. Nothing here authenticates: these are what any host on the LAN
// can do.
//
// 1. Health under exhaustion: 300 idle connections and 300 slowloris ones (a
//    request header sent a byte at a time) are kept open, each reopened as
//    soon as the server drops it, while the paired phone makes 200 GET /health
//    requests on fresh connections. Run twice: the attackers on other
//    addresses than the phone's, then on the phone's own. Printed: answered
//    requests, p50 and p99 latency; the baseline is the same 200 requests
//    without the attackers.
// 2. Held bodies: 32 connections each announce a 64 MiB POST /clipboard and
//    send all of it but its last byte. Printed: the program's peak resident
//    memory above what it was before, and how many of the 32 were read.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/app_state.hpp"
#include "app/features.hpp"
#include "lib/globals.hpp"
#include "server/lan_server.hpp"
#include "platform/system.hpp"
#include "loopback_client.hpp"
#include "targets.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using hl::bench::connect_from;
using hl::bench::send_all;

// 600 connections that hold places: reopened at once when dropped.
class Attackers {
 public:
  Attackers(std::uint16_t port, const char* idle_from, const char* slow_from) : port_(port) {
    for (int i = 0; i < 300; ++i) conns_.push_back({-1, false, idle_from});
    for (int i = 0; i < 300; ++i) conns_.push_back({-1, true, slow_from});
    thread_ = std::thread([this] { run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let them fill the server
  }
  ~Attackers() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
  }
  std::size_t reopened() const { return reopened_; }

 private:
  struct Conn {
    int fd;
    bool slow;
    const char* from;
    bool started = false;
  };

  void open(Conn& c) {
    c.fd = connect_from(c.from, port_, false);
    c.started = false;
  }

  void run() {
    for (auto& c : conns_) open(c);
    auto last_drip = Clock::now();
    while (!stop_) {
      std::vector<pollfd> fds;
      for (auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 50);
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        auto& c = conns_[i];
        char buf[512];
        bool dead = c.fd < 0 || (fds[i].revents & (POLLHUP | POLLERR));
        if (!dead && (fds[i].revents & POLLIN)) dead = ::recv(c.fd, buf, sizeof buf, 0) <= 0;
        if (dead) {
          if (c.fd >= 0) ::close(c.fd);
          open(c);
          ++reopened_;
        }
      }
      if (Clock::now() - last_drip > std::chrono::milliseconds(500)) {
        last_drip = Clock::now();
        for (auto& c : conns_) {
          if (!c.slow || c.fd < 0) continue;
          // A header that never ends: its first line, then one byte at a time.
          static constexpr std::string_view kFirstLines = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
          (void)::send(c.fd, c.started ? "X" : kFirstLines.data(), c.started ? std::size_t{1} : kFirstLines.size(), MSG_NOSIGNAL);
          c.started = true;
        }
      }
    }
  }

  std::uint16_t port_;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reopened_{0};
  std::thread thread_;
};

// One GET /health from the phone's address on a fresh connection: its
// latency in ms, or a negative number when it got no 200.
double health_ms(std::uint16_t port) {
  const auto start = Clock::now();
  const std::string reply = hl::bench::request_once(
      "127.0.0.1", port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nx-device-uuid: BENCH-PHONE\r\nConnection: close\r\n\r\n", 2);
  if (reply.rfind("HTTP/1.1 200", 0) != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One round of 200 health requests: how many were answered, and the p99 of
// those that were (none when none was).
struct HealthRound {
  std::size_t answered = 0;
  std::optional<double> p99;
};

constexpr int kHealthRequests = 200;

HealthRound health_round(const char* label, std::uint16_t port) {
  std::vector<double> ok;
  for (int i = 0; i < kHealthRequests; ++i) {
    const double ms = health_ms(port);
    if (ms >= 0) ok.push_back(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::sort(ok.begin(), ok.end());
  auto pct = [&](double p) { return ok.empty() ? -1.0 : ok[std::min(ok.size() - 1, std::size_t(p * ok.size()))]; };
  std::printf("%-44s %3zu/%d answered  p50 %7.2f ms  p99 %7.2f ms\n", label, ok.size(), kHealthRequests, pct(0.5), pct(0.99));
  if (ok.empty()) return {};
  return {ok.size(), pct(0.99)};
}

// Under exhaustion the phone's heartbeat is answered, every one of them, and soon.
void print_health_targets(const std::string& where, const HealthRound& r) {
  const double share = 100.0 * static_cast<double>(r.answered) / kHealthRequests;
  hl::bench::print_ratio("health answered under exhaustion, " + where, share, hl::bench::at_least(100, " %"),
                         " (" + std::to_string(r.answered) + " of " + std::to_string(kHealthRequests) + ")");
  if (r.p99)
    hl::bench::print_ratio("health p99 under exhaustion, " + where, *r.p99, hl::bench::at_most(50, " ms"),
                           " (of the " + std::to_string(r.answered) + " answered)");
}

std::size_t resident_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
  return 0;
}

void held_bodies(std::uint16_t port) {
  const std::size_t body = std::size_t{64} << 20;
  const std::size_t before = resident_kib("VmRSS:");
  const std::string chunk(1 << 20, 'a');
  std::vector<int> fds;
  int read_whole = 0;
  for (int i = 0; i < 32; ++i) {
    int fd = connect_from("127.0.0.2", port, true);
    if (fd < 0) continue;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const std::string head = "POST /clipboard HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(body) + "\r\n\r\n";
    bool sent = send_all(fd, head);
    for (std::size_t n = 0; sent && n + chunk.size() < body; n += chunk.size()) sent = send_all(fd, chunk);
    if (sent) sent = send_all(fd, std::string_view(chunk).substr(0, chunk.size() - 1));
    // Held when the server took all but the last byte and has not answered.
    char reply[16] = {};
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    const ssize_t got = ::recv(fd, reply, sizeof reply - 1, 0);
    if (sent && got < 0 && errno == EAGAIN) ++read_whole;
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::size_t peak = resident_kib("VmHWM:");
  // The bodies held at once stay within the 256 MiB budget; what the process
  // holds besides them (buffers, the connections) is allowed an eighth more.
  hl::bench::print_ratio("held bodies: MiB held at once", read_whole * 64.0, hl::bench::at_most(256, " MiB"),
                         " (" + std::to_string(read_whole) + " of 32 x 64 MiB, the rest refused)");
  hl::bench::print_ratio("held bodies: peak resident above the start", static_cast<double>(peak - std::min(peak, before)) / 1024,
                         hl::bench::at_most(288, " MiB"), " (" + std::to_string(before / 1024) + " MiB before)");
  for (int fd : fds) ::close(fd);
}

}  // namespace

int main() {
  hl::platform::keep_large_buffers_for_reuse();  // as the program does at start
  hl::app::register_features();
  hl::set_this_pc_uuid("BENCH-PC");
  auto server = hl::server::start_lan_server({.bind_address = "127.0.0.1"});
  if (!server) {
    std::fprintf(stderr, "LAN server did not start: %s\n", server.error().c_str());
    return 1;
  }
  const std::uint16_t port = (*server)->port();
  health_round("health, no attackers (baseline)", port);
  HealthRound other, same;
  {
    Attackers a(port, "127.0.0.2", "127.0.0.3");
    other = health_round("health, 300 idle + 300 slowloris, other hosts", port);
    std::printf("  (attacker connections dropped and reopened: %zu)\n", a.reopened());
  }
  {
    Attackers a(port, "127.0.0.1", "127.0.0.1");
    same = health_round("health, 300 idle + 300 slowloris, phone's host", port);
    std::printf("  (attacker connections dropped and reopened: %zu)\n", a.reopened());
  }
  print_health_targets("other hosts", other);
  print_health_targets("phone's host", same);
  held_bodies(port);
  hl::bench::print_target_summary();
  (*server)->stop();
  return 0;
}
