// Screen mirroring over loopback with 1080p60-sized access units: the real
// LAN server in-process, a phone connection on the ingest port and a viewer
// on the viewer WebSocket, against a bare TCP relay of the same frames in the
// same run (read a frame, allocate it, write it on to the viewer's socket).
//
//   latency     one access unit at a time: from the phone's write to the
//               viewer's read of the whole message; median and p99
//   throughput  600 units (ten seconds of video) written back to back; bytes
//               that reached the viewer per second, and units skipped (a
//               viewer that falls behind gets the newest units, not all)
//
// Targets: the median latency within a quarter of a frame at 60 fps, the p99
// within one frame, and the throughput at least twice the stream's rate.
//
// The units: a 300,000-byte key frame every 60, 35,000 bytes otherwise (about
// 19 Mbit/s at 60 fps, what a phone's 1080p stream carries).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "lib/app_state.hpp"
#include "app/features.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "lib/globals.hpp"
#include "mirror/feature.hpp"
#include "mirror/viewer.hpp"
#include "server/lan_server.hpp"
#include "platform/system.hpp"
#include "server/raw_connection.hpp"
#include "targets.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kPhone = "BENCH-PHONE";
constexpr const char* kPc = "BENCH-PC";
constexpr std::size_t kUnits = 600;
constexpr std::size_t kKeySize = 300'000;
constexpr std::size_t kDeltaSize = 35'000;
constexpr int kRounds = 3;

const hl::Key32 kKey = [] {
  hl::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 3 + 1);
  return k;
}();

// Frame i as the phone sends it: header, then an Annex B access unit that
// carries i after its start code and slice header.
std::string frame(std::uint32_t i) {
  const std::size_t size = i % 60 == 0 ? kKeySize : kDeltaSize;
  std::string f(13 + size, '\x5a');
  f[0] = 1;
  for (int b = 0; b < 4; ++b) f[9 + b] = static_cast<char>(size >> (24 - 8 * b));
  const char head[] = {0, 0, 0, 1, static_cast<char>(i % 60 == 0 ? 0x65 : 0x41)};
  std::memcpy(f.data() + 13, head, sizeof head);
  std::memcpy(f.data() + 13 + sizeof head, &i, sizeof i);
  return f;
}

std::uint32_t index_of(const char* unit) {
  std::uint32_t i = 0;
  std::memcpy(&i, unit + 5, sizeof i);
  return i;
}

void fail(const std::string& what) {
  std::fprintf(stderr, "bench_mirror: %s\n", what.c_str());
  std::exit(1);
}

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// One path from a phone socket to a viewer: send a frame, receive a unit.
class Path {
 public:
  virtual ~Path() = default;
  virtual void send(const std::string& f) = 0;
  // The next unit's bytes (metadata texts skipped).
  virtual std::string receive() = 0;
};

// The real thing: the ingest port, the session, the broadcast, the viewer socket.
class MirrorPath final : public Path {
 public:
  MirrorPath() : phone_(io_), viewer_(io_) {
    hl::app::register_features();
    // The bench's own mirror feature behind both the ingest and the viewer socket.
    hl::server::set_raw_connection_handler(hl::server::RawPort::mirror, hl::mirror::ingest_handler(mirror_));
    hl::server::set_mirror_viewer_handler(hl::mirror::viewer_handler(mirror_));
    hl::SIGNED_OUT.set(false);
    hl::AUTH_SESSION.set(hl::AuthSession{"jwt", "bench-user"});
    hl::CURRENT_SESSION.set(hl::PairingSession{.user_id = "bench-user", .user_email = "bench@example.com",
                                               .device_name = "Bench iPhone", .phone_uuid = kPhone, .pc_uuid = kPc});
    hl::E2E_SESSION_KEY.set(kKey);
    const std::uint16_t mirror_port = free_port();
    hl::server::LanServerConfig config;
    hl::set_this_pc_uuid(kPc);
    config.bind_address = "127.0.0.1";
    config.mirror_port = mirror_port;
    auto s = hl::server::start_lan_server(config);
    if (!s) fail("the LAN server did not start: " + s.error());
    lan_ = std::move(*s);
    for (int i = 0; i < 500 && hl::MIRROR_INGEST_PORT.get() != mirror_port; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // The viewer first, as the window opens it; then the phone.
    viewer_.next_layer().connect({asio::ip::make_address("127.0.0.1"), lan_->port()});
    viewer_.next_layer().set_option(tcp::no_delay(true));
    viewer_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& r) { r.set(boost::beast::http::field::origin, "http://harborlume.localhost"); }));
    viewer_.handshake("127.0.0.1", "/mirror/view?token=" + hl::server::mirror_viewer_token());
    for (int i = 0; i < 500 && mirror_.MIRROR_FRAMES.receiver_count() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));

    phone_.connect({asio::ip::make_address("127.0.0.1"), mirror_port});
    phone_.set_option(tcp::no_delay(true));
    const std::string claim = R"({"t":"mirror","m":null,"p":null,"u":")" + std::string(kPhone) + R"("})";
    hl::Nonce12 nonce{};
    nonce[0] = 7;
    auto e = hl::seal_envelope_with(kKey, nonce, hl::unix_millis_now(), hl::as_bytes(claim), 1);
    const std::string token = "hl1." + e->n + "." + e->c + "." + std::to_string(e->ts) + "." + std::to_string(e->seq);
    asio::write(phone_, asio::buffer(R"({"jwt":")" + token + R"(","device_uuid":")" + kPhone + "\"}\n"));
    asio::streambuf reply;
    asio::read_until(phone_, reply, '\n');
    std::string line(asio::buffers_begin(reply.data()), asio::buffers_end(reply.data()));
    if (line != "{\"status\":\"ready\"}\n") fail("the ingest answered " + line);
  }
  ~MirrorPath() override {
    boost::system::error_code ignored;
    phone_.close(ignored);
    viewer_.next_layer().close(ignored);
    lan_->stop();
  }

  void send(const std::string& f) override { asio::write(phone_, asio::buffer(f)); }

  std::string receive() override {
    for (;;) {
      buffer_.clear();
      viewer_.read(buffer_);
      if (!viewer_.got_text()) break;
    }
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }

 private:
  hl::mirror::MirrorFeature mirror_;  // outlives the LAN server's connections
  asio::io_context io_;
  std::unique_ptr<hl::server::LanServer> lan_;
  tcp::socket phone_;
  websocket::stream<tcp::socket> viewer_;
  boost::beast::flat_buffer buffer_;
};

// The baseline: a thread that reads each frame from one socket into a buffer
// of its own and writes it to the other, nothing else.
class RelayPath final : public Path {
 public:
  RelayPath() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), phone_(io_), viewer_(io_) {
    const auto at = acceptor_.local_endpoint();
    phone_.connect(at);
    tcp::socket in = acceptor_.accept();
    viewer_.connect(at);
    tcp::socket out = acceptor_.accept();
    for (auto* s : {&phone_, &viewer_, &in, &out}) s->set_option(tcp::no_delay(true));
    relay_ = std::thread([in = std::move(in), out = std::move(out)]() mutable {
      boost::system::error_code ec;
      for (;;) {
        unsigned char header[13];
        asio::read(in, asio::buffer(header), ec);
        if (ec) return;
        const std::size_t n = (std::size_t{header[9]} << 24) | (std::size_t{header[10]} << 16) |
                              (std::size_t{header[11]} << 8) | header[12];
        std::vector<char> payload(n);
        asio::read(in, asio::buffer(payload), ec);
        if (ec) return;
        const std::array<asio::const_buffer, 2> both{asio::buffer(header), asio::buffer(payload)};
        asio::write(out, both, ec);
        if (ec) return;
      }
    });
  }
  ~RelayPath() override {
    boost::system::error_code ignored;
    phone_.shutdown(tcp::socket::shutdown_both, ignored);
    relay_.join();
  }

  void send(const std::string& f) override { asio::write(phone_, asio::buffer(f)); }

  std::string receive() override {
    unsigned char header[13];
    asio::read(viewer_, asio::buffer(header));
    const std::size_t n = (std::size_t{header[9]} << 24) | (std::size_t{header[10]} << 16) |
                          (std::size_t{header[11]} << 8) | header[12];
    std::string unit(n, '\0');
    asio::read(viewer_, asio::buffer(unit));
    return unit;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket phone_, viewer_;
  std::thread relay_;
};

struct Result {
  std::vector<double> latency_ms;
  double bytes = 0, seconds = 0;
  std::size_t delivered = 0;
};

void measure_latency(Path& path, const std::vector<std::string>& frames, Result& r) {
  for (std::uint32_t i = 0; i < frames.size(); ++i) {
    const auto t0 = Clock::now();
    path.send(frames[i]);
    const std::string unit = path.receive();
    const auto t1 = Clock::now();
    if (index_of(unit.data()) != i) fail("a unit arrived out of order");
    r.latency_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
}

void measure_throughput(Path& path, const std::vector<std::string>& frames, Result& r) {
  double bytes = 0;
  std::size_t delivered = 0;
  const auto t0 = Clock::now();
  std::thread reader([&] {
    for (;;) {
      const std::string unit = path.receive();
      bytes += static_cast<double>(unit.size());
      ++delivered;
      if (index_of(unit.data()) == frames.size() - 1) return;
    }
  });
  for (const auto& f : frames) path.send(f);
  reader.join();
  r.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  r.bytes += bytes;
  r.delivered += delivered;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  hl::platform::keep_large_buffers_for_reuse();  // as the program does at start
  std::vector<std::string> frames;
  for (std::uint32_t i = 0; i < kUnits; ++i) frames.push_back(frame(i));
  // Each round uses fresh indices so that the throughput pass can find its
  // last unit: the latency pass is done by then.
  Result mirror, relay;
  {
    MirrorPath m;
    RelayPath b;
    for (int round = 0; round < kRounds; ++round) {
      measure_latency(b, frames, relay);
      measure_latency(m, frames, mirror);
      measure_throughput(b, frames, relay);
      measure_throughput(m, frames, mirror);
    }
  }
  const double total = static_cast<double>(kRounds * kUnits);
  std::printf("%zu access units per pass (key frame %zu B every 60, else %zu B), %d rounds\n", kUnits, kKeySize,
              kDeltaSize, kRounds);
  std::printf("%-26s %10s %10s %14s %10s\n", "", "median ms", "p99 ms", "MB/s", "delivered");
  auto row = [&](const char* name, const Result& r) {
    std::printf("%-26s %10.3f %10.3f %14.1f %9.1f%%\n", name, percentile(r.latency_ms, 0.5),
                percentile(r.latency_ms, 0.99), r.bytes / r.seconds / 1e6, 100.0 * static_cast<double>(r.delivered) / total);
  };
  row("mirror: ingest to viewer", mirror);
  row("bare TCP relay", relay);
  // What the viewer needs: a unit on its way within a quarter of a frame
  // period (16.7 ms at 60 fps), nearly always within one; and room to carry
  // the phone's stream twice over, so a burst after a key frame catches up.
  // The bare relay is the transport's own share, for comparison.
  const double stream_mb_s = static_cast<double>(kKeySize + 59 * kDeltaSize) / 1e6;
  char detail[160];
  std::snprintf(detail, sizeof detail, " (bare relay %.3f ms)", percentile(relay.latency_ms, 0.5));
  hl::bench::print_ratio("mirror latency, median", percentile(mirror.latency_ms, 0.5), hl::bench::at_most(4, " ms"),
                         detail);
  std::snprintf(detail, sizeof detail, " (bare relay %.3f ms)", percentile(relay.latency_ms, 0.99));
  hl::bench::print_ratio("mirror latency, p99", percentile(mirror.latency_ms, 0.99), hl::bench::at_most(16, " ms"),
                         detail);
  std::snprintf(detail, sizeof detail, " (%.1f MB/s against the stream's %.2f MB/s; %.1f %% of the units delivered)",
                mirror.bytes / mirror.seconds / 1e6, stream_mb_s, 100.0 * static_cast<double>(mirror.delivered) / total);
  hl::bench::print_ratio("mirror throughput, written back to back / a 1080p60 stream", mirror.bytes / mirror.seconds / 1e6 / stream_mb_s,
                         hl::bench::at_least(2), detail);
  return 0;
}
