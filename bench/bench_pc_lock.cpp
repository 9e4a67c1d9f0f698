// The phone's `lock`, from its request to the call on the bus: sealed POST
// /command/lock requests to the real LAN server in-process (route table,
// session filter, command handler, the lock action), with the desktop's
// services of the benchmark's own (a system and a session bus, the logind
// stand-in of tools/session_services recording each call). Each round's time
// runs from the request's first byte to the moment the stand-in's record of
// LockSession is read; p50 and p99 over the rounds, the p99 against what a
// user who pressed "lock" on the phone notices.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lib/app_state.hpp"
#include "app/features.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "lib/globals.hpp"
#include "platform/power.hpp"
#include "platform/testing/desktop_services.hpp"
#include "server/lan_server.hpp"
#include "targets.hpp"
#include "testing/loopback_http.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kPhone = "BENCH-PHONE";
constexpr int kWarmUp = 20;
constexpr int kRounds = 200;

const hl::Key32 kKey = [] {
  hl::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 3 + 11);
  return k;
}();

std::uint64_t g_seq = 1;

std::string lock_request() {
  const std::uint64_t seq = ++g_seq;
  hl::Nonce12 nonce{};
  for (std::size_t i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(seq >> (8 * i));
  auto env = hl::seal_envelope_with(kKey, nonce, hl::unix_millis_now(), hl::as_bytes(std::string(R"({"cmd":"lock"})")),
                                    seq);
  const std::string body = hl::write_compact(*env);
  return "POST /command/lock HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nx-device-uuid: " +
         std::string(kPhone) + "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  if (std::getenv("HL_SOURCE_DIR") == nullptr) ::setenv("HL_SOURCE_DIR", HL_REPO_ROOT, 1);
  // The benchmark's own folders: the journal, were it used, lands there.
  char home[] = "/tmp/hl-bench-lock-XXXXXX";
  if (!::mkdtemp(home)) return 1;
  ::setenv("XDG_DATA_HOME", home, 1);
  int status = 0;
  {
    hl::platform::testing::DesktopServices services({});
    if (!services.failure().empty()) {
      std::fprintf(stderr, "the desktop services did not start: %s\n", services.failure().c_str());
      return 1;
    }
    const std::string chosen = hl::platform::pc_actions_description(hl::platform::choose_pc_actions());
    std::printf("PC actions: %s\n", chosen.c_str());
    hl::app::register_features();
    hl::SIGNED_OUT.set(false);
    hl::AUTH_SESSION.set(hl::AuthSession{"jwt", "bench-user"});
    hl::CURRENT_SESSION.set(hl::PairingSession{.user_id = "bench-user", .user_email = "bench@example.com",
                                               .phone_uuid = kPhone, .pc_uuid = "BENCH-PC"});
    hl::E2E_SESSION_KEY.set(kKey);
    hl::set_this_pc_uuid("BENCH-PC");
    auto lan = hl::server::start_lan_server({.bind_address = "127.0.0.1"});
    if (!lan) {
      std::fprintf(stderr, "LAN server did not start: %s\n", lan.error().c_str());
      return 1;
    }
    const std::uint16_t port = (*lan)->port();
    std::vector<double> ms;
    for (int i = 0; i < kWarmUp + kRounds && status == 0; ++i) {
      const std::string request = lock_request();
      const auto asked = Clock::now();
      auto reply = hl::test_support::loopback_http(port, request);
      if (!reply || hl::test_support::http_status(*reply) != 200) {
        std::fprintf(stderr, "round %d: the lock was answered %s\n", i, reply ? reply->c_str() : "(nothing)");
        status = 1;
        break;
      }
      const std::size_t want = static_cast<std::size_t>(i) + 1;
      if (!services.wait_call("LockSession", want)) {
        std::fprintf(stderr, "round %d: no LockSession on the bus\n", i);
        status = 1;
        break;
      }
      if (i >= kWarmUp)
        ms.push_back(std::chrono::duration<double, std::milli>(services.call_times("LockSession")[want - 1] - asked).count());
    }
    (*lan)->stop();
    if (status == 0) {
      std::printf("%d locks over 127.0.0.1:%u\n", kRounds, port);
      char detail[64];
      std::snprintf(detail, sizeof detail, " (p50 %.2f ms over %d)", percentile(ms, 0.5), kRounds);
      hl::bench::print_ratio("the phone's lock, request to LockSession on the bus, p99", percentile(ms, 0.99),
                             hl::bench::at_most(20, " ms"), detail);
      hl::bench::print_target_summary();
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return status;
}
