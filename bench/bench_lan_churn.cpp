// The paired phone's sealed health check while other hosts of the LAN churn
// connections, against the real LAN server in-process on loopback.
//
// 16 attacker addresses (127.0.0.2 to 127.0.0.17) open connections at a fixed
// rate, each sending a whole unauthenticated GET /health at once and staying
// open until the server closes it; the server's places fill, and every new
// connection then costs another its place. Meanwhile the phone (127.0.0.1)
// makes sealed GET /health requests, each on a fresh connection, as it does
// when it wakes. Printed, for churn at 1,000/s and at 5,000/s: the phone's
// p99 as a ratio to its p99 without churn in the same run, and the share of
// its requests answered (a sealed status that opens). And the same at 1,000/s
// for a phone that has just moved or restarted: each of its requests comes
// from an address it has not proven yet, so none has the share of places
// kept for the proven address.

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/app_state.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "crypto/e2e.hpp"
#include "health/feature.hpp"
#include "lib/globals.hpp"
#include "pairing_session/phone_presence.hpp"
#include "platform/system.hpp"
#include "server/deps.hpp"
#include "server/lan_auth.hpp"
#include "server/lan_server.hpp"
#include "loopback_client.hpp"
#include "targets.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPhone = "BENCH-PHONE";
constexpr const char* kPc = "BENCH-PC";
constexpr int kAttackerAddresses = 16;
constexpr int kPhoneRequests = 400;
constexpr auto kPhoneSpacing = std::chrono::milliseconds(10);
// Connections an attacker keeps open at most; beyond, it closes its oldest.
constexpr std::size_t kAttackerOpenCap = 4000;

hl::Key32 fixed_key(std::uint8_t seed) {
  hl::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
  return k;
}

using hl::bench::connect_from;
using hl::bench::send_all;

// Connections opened at `rate` per second from the attacker addresses, each
// with a whole GET /health, kept until the server closes them.
class Churn {
 public:
  Churn(std::uint16_t port, int rate) : port_(port), rate_(rate) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~Churn() {
    stop_ = true;
    thread_.join();
    for (int fd : open_) ::close(fd);
    ::close(epoll_);
  }
  // Connections opened per second since the start.
  double achieved() const {
    const double s = std::chrono::duration<double>(Clock::now() - start_).count();
    return s > 0 ? static_cast<double>(opened_.load()) / s : 0;
  }
  std::size_t closed_by_server() const { return closed_by_server_.load(); }

 private:
  void run() {
    static const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::uint64_t n = 0;
    epoll_event events[256];
    while (!stop_) {
      const double due = std::chrono::duration<double>(Clock::now() - start_).count() * rate_;
      while (static_cast<double>(n) < due && !stop_) {
        const std::string from = "127.0.0." + std::to_string(2 + n % kAttackerAddresses);
        ++n;
        const int fd = connect_from(from.c_str(), port_);
        if (fd < 0) continue;
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        if (!send_all(fd, request)) {
          ::close(fd);
          continue;
        }
        epoll_event ev{.events = EPOLLIN | EPOLLRDHUP, .data = {.fd = fd}};
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
        open_.push_back(fd);
        ++opened_;
        if (open_.size() > kAttackerOpenCap) forget(open_.front());
      }
      const int ready = ::epoll_wait(epoll_, events, 256, 1);
      for (int i = 0; i < ready; ++i) {
        const int fd = events[i].data.fd;
        char buf[4096];
        ssize_t got = 0;
        while ((got = ::recv(fd, buf, sizeof buf, 0)) > 0) {
        }
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          ++closed_by_server_;
          forget(fd);
        }
      }
    }
  }

  void forget(int fd) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    if (auto it = std::find(open_.begin(), open_.end(), fd); it != open_.end()) open_.erase(it);
  }

  const std::uint16_t port_;
  const int rate_;
  const Clock::time_point start_ = Clock::now();
  int epoll_ = -1;
  std::deque<int> open_;  // the attacker's open connections, oldest first
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> opened_{0};
  std::atomic<std::size_t> closed_by_server_{0};
  std::thread thread_;
};

struct Phone {
  hl::Key32 key;
  std::uint64_t seq = 1;

  std::string token() {
    hl::Nonce12 nonce{};
    ++seq;
    for (std::size_t i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(seq >> (8 * i));
    const std::string claim = std::string(R"({"t":"lan","m":"GET","p":"/health","u":")") + kPhone + R"("})";
    const hl::Envelope e = *hl::seal_envelope_with(key, nonce, hl::unix_millis_now(), hl::as_bytes(claim), seq);
    return "hl1." + e.n + "." + e.c + "." + std::to_string(e.ts) + "." + std::to_string(e.seq);
  }

  // One sealed GET /health on a fresh connection: its latency in ms, or a
  // negative number when no sealed status that opens came within 5 s.
  double sealed_health_ms(std::uint16_t port) {
    const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nx-hl-auth: " + token() + "\r\nx-device-uuid: " +
                            kPhone + "\r\nx-hl-beat: 3000\r\nConnection: close\r\n\r\n";
    const auto start = Clock::now();
    const std::string reply = hl::bench::request_once("127.0.0.1", port, req, 5);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const auto body_at = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.1 200", 0) != 0 || body_at == std::string::npos) return -1;
    auto body = nlohmann::ordered_json::parse(reply.substr(body_at + 4), nullptr, false);
    if (!body.is_object() || !body.contains("sealed")) return -1;
    auto sealed = hl::read_record_value<hl::Envelope>(body["sealed"]);
    if (!sealed || !hl::open_envelope(key, *sealed)) return -1;
    return ms;
  }
};

struct Round {
  double p50 = -1, p99 = -1;
  int answered = 0;
};

// Whether each of the phone's requests comes from an address it has not
// proven yet: after a restart (none proven) or a move (another one proven),
// it has no share of the places kept for it until this request passes.
enum class PhoneAddress { proven, just_moved };

Round phone_round(Phone& phone, std::uint16_t port, PhoneAddress address = PhoneAddress::proven) {
  std::vector<double> ok;
  auto next = Clock::now();
  for (int i = 0; i < kPhoneRequests; ++i) {
    if (address == PhoneAddress::just_moved)
      hl::PHONE_PROVEN_ADDRESS.set(i % 2 ? std::optional<std::string>("127.0.0.250") : std::nullopt);
    const double ms = phone.sealed_health_ms(port);
    if (ms >= 0) ok.push_back(ms);
    next += kPhoneSpacing;
    std::this_thread::sleep_until(next);
  }
  std::sort(ok.begin(), ok.end());
  auto pct = [&](double p) { return ok.empty() ? -1.0 : ok[std::min(ok.size() - 1, std::size_t(p * ok.size()))]; };
  return {pct(0.5), pct(0.99), static_cast<int>(ok.size())};
}

void print_round(const char* label, const Round& r) {
  std::printf("%-34s %3d/%d answered  p50 %6.2f ms  p99 %6.2f ms\n", label, r.answered, kPhoneRequests, r.p50, r.p99);
  std::fflush(stdout);
}

}  // namespace

int main() {
  hl::platform::keep_large_buffers_for_reuse();  // as the program does at start
  // The program's own identity key, made in a data folder of the benchmark's own.
  static char home[] = "/tmp/hl-bench-lan-churn-XXXXXX";
  if (!::mkdtemp(home)) return 1;
  std::atexit([] { std::filesystem::remove_all(home); });
  ::setenv("XDG_CONFIG_HOME", home, 1);
  const hl::Key32 desktop = hl::device_secret_key();
  const hl::Key32 phone_identity = fixed_key(101);
  const std::string phone_public = hl::base64_encode(hl::x25519_public_key(phone_identity));
  hl::server::register_routes(hl::health::routes());
  hl::SIGNED_OUT.set(false);
  hl::AUTH_SESSION.set(hl::AuthSession{"desktop-jwt", "bench-user"});
  Phone phone{*hl::derive_session_key_from(phone_identity, hl::base64_encode(hl::x25519_public_key(desktop)),
                                           hl::pair_id(kPhone, kPc))};
  hl::CURRENT_SESSION.set(hl::PairingSession{.user_id = "bench-user", .user_email = "bench@example.com",
                                             .device_type = "phone", .device_name = "Bench iPhone",
                                             .phone_uuid = kPhone, .pc_uuid = kPc, .paired_at = 0,
                                             .peer_public_key = phone_public});
  hl::E2E_SESSION_KEY.set(phone.key);

  hl::set_this_pc_uuid(kPc);
  auto server = hl::server::start_lan_server({.bind_address = "127.0.0.1"});
  if (!server) {
    std::fprintf(stderr, "LAN server did not start: %s\n", server.error().c_str());
    return 1;
  }
  const std::uint16_t port = (*server)->port();

  const Round calm = phone_round(phone, port);
  print_round("sealed health, no churn (baseline)", calm);
  struct Under {
    int rate;
    Round round;
  };
  std::vector<Under> under;
  // The phone that has just moved or restarted, under the same churn: every
  // request its first from that address.
  Round moved;
  {
    Churn churn(port, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the places fill
    moved = phone_round(phone, port, PhoneAddress::just_moved);
  }
  print_round("sealed health, just moved, 1000/s", moved);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const int rate : {1000, 5000}) {
    Round r;
    double achieved = 0;
    std::size_t closed = 0;
    {
      Churn churn(port, rate);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the places fill
      r = phone_round(phone, port);
      achieved = churn.achieved();
      closed = churn.closed_by_server();
    }
    const std::string label = "sealed health, " + std::to_string(rate) + "/s churn";
    print_round(label.c_str(), r);
    std::printf("  (attackers opened %.0f/s from %d addresses; %zu closed by the server)\n", achieved,
                kAttackerAddresses, closed);
    std::fflush(stdout);
    under.push_back({rate, r});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  for (const auto& [rate, r] : under) {
    const std::string what = "phone sealed health p99, " + std::to_string(rate) + "/s churn from 16 addresses / none";
    const double ratio = calm.p99 > 0 && r.p99 > 0 ? r.p99 / calm.p99 : -1;
    char detail[64];
    std::snprintf(detail, sizeof detail, " (%.2f ms / %.2f ms)", r.p99, calm.p99);
    hl::bench::print_ratio(what, ratio, hl::bench::at_most(3), detail);
    hl::bench::print_ratio("phone sealed health answered, " + std::to_string(rate) + "/s churn",
                           100.0 * r.answered / kPhoneRequests, hl::bench::at_least(99, " %"));
  }
  {
    const double ratio = calm.p99 > 0 && moved.p99 > 0 ? moved.p99 / calm.p99 : -1;
    char detail[64];
    std::snprintf(detail, sizeof detail, " (%.2f ms / %.2f ms)", moved.p99, calm.p99);
    hl::bench::print_ratio("phone sealed health p99 from an address not yet proven (just moved or restarted), "
                           "1000/s churn from 16 addresses / proven, none",
                           ratio, hl::bench::at_most(3), detail);
    hl::bench::print_ratio("phone sealed health answered from an address not yet proven, 1000/s churn",
                           100.0 * moved.answered / kPhoneRequests, hl::bench::at_least(99, " %"));
  }
  hl::bench::print_target_summary();
  (*server)->stop();
  return 0;
}
