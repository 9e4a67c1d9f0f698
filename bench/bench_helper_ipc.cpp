// One helper IPC round trip over loopback: the desktop program's client
// (connect, the helper's challenge, the request line with the token's proof
// and a fresh nonce, the reply line and the check of the helper's proof of it,
// each step on its deadline) against the helper's real server answering
// "ping" (challenge, proof check, contact stamp, the reply's proof), beside a bare TCP
// connect-write-read on the same port (an empty line, which the server
// answers "err" after its challenge, before any check). Median and p99 of
// each; the ping's against what a user waiting for the helper notices.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "core/ipc_proof.hpp"
#include "helper_client/ipc_client.hpp"
#include "main/ipc_server.hpp"
#include "main/settings.hpp"
#include "main/state.hpp"
#include "targets.hpp"

namespace {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 200;
constexpr int kRounds = 3000;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

bool bare_exchange(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  if (ec) return false;
  asio::write(s, asio::buffer(std::string("\n")), ec);
  if (ec) return false;
  std::string reply;
  asio::read(s, asio::dynamic_buffer(reply), ec);
  return reply.starts_with("challenge ") && reply.ends_with("\nerr\n");
}

}  // namespace

int main() {
  auto server = hl::helper::IpcServer::bind(0);
  if (!server) {
    std::fprintf(stderr, "the IPC server did not start: %s\n", server.error().c_str());
    return 1;
  }
  const std::uint16_t port = server->port();
  std::thread([s = std::move(*server)]() mutable { s.serve(); }).detach();
  // The helper set up with this installation's token, as the desktop program leaves it.
  const std::string token = "bench-install-token-0123456789abcdefghij";
  hl::helper::IPC_TOKENS.set({hl::ipc_token_key(token)});

  auto ping = [&] { return hl::helper_client::helper_ipc_roundtrip(token, "ping", port) == "ok"; };
  auto bare = [&] { return bare_exchange(port); };
  for (int i = 0; i < kWarmUp; ++i) {
    if (!ping() || !bare()) {
      std::fprintf(stderr, "a warm-up exchange failed\n");
      return 1;
    }
  }
  std::vector<double> ping_us, bare_us;
  auto timed = [](auto&& fn, std::vector<double>& out) {
    const auto start = Clock::now();
    const bool ok = fn();
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    return ok;
  };
  for (int i = 0; i < kRounds; ++i) {
    // Interleaved, so that both see the same machine.
    if (!timed(ping, ping_us) || !timed(bare, bare_us)) {
      std::fprintf(stderr, "an exchange failed in round %d\n", i);
      return 1;
    }
  }
  std::printf("%d round trips each over 127.0.0.1:%u\n", kRounds, port);
  std::printf("%-34s %12s %12s\n", "", "median us", "p99 us");
  std::printf("%-34s %12.1f %12.1f\n", "helper IPC ping (client + server)", percentile(ping_us, 0.5), percentile(ping_us, 0.99));
  std::printf("%-34s %12.1f %12.1f\n", "bare TCP connect-write-read", percentile(bare_us, 0.5), percentile(bare_us, 0.99));
  // The program asks the helper while the user waits (a power command, the
  // helper's state in the window): an answer within a millisecond, nearly
  // always within ten, is one nobody notices. The bare exchange beside it is
  // the transport's own share.
  char detail[64];
  std::snprintf(detail, sizeof detail, " (bare exchange %.3f ms)", percentile(bare_us, 0.5) / 1000);
  hl::bench::print_ratio("helper IPC ping, median", percentile(ping_us, 0.5) / 1000, hl::bench::at_most(1, " ms"), detail);
  std::snprintf(detail, sizeof detail, " (bare exchange %.3f ms)", percentile(bare_us, 0.99) / 1000);
  hl::bench::print_ratio("helper IPC ping, p99", percentile(ping_us, 0.99) / 1000, hl::bench::at_most(10, " ms"), detail);
  return 0;
}
