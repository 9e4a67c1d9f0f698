// File transfer at the speed of the link: the real LAN server and data port
// in one network namespace (the PC's), the phone's side in another, joined
// by an emulated Wi-Fi (bench/link/netns.sh: vde_switch and wirefilter), for
// three profiles: clean, home Wi-Fi (4 ms ± 2 ms each way, 0.5 % loss) and
// home Wi-Fi capped at 100 Mbit/s. On each, a 256 MiB upload and download
// (HL_BENCH_LINK_MIB for another size), best of three turns (one at the cap;
// HL_BENCH_LINK_RUNS for another count), each against a plain TCP transfer of
// the same frames over the same link in the same pattern: the data port with
// the phone's ranges as the phone tool sends them (16 MiB, one connection
// each, one after another) against plain TCP in the same 16 MiB connections,
// and in one range for the whole file against plain TCP in one connection.
// What the 16 MiB pattern itself costs (plain TCP in it against plain TCP in
// one connection) is printed beside, without a target: the phone decides
// it, not the PC. Every upload
// must arrive whole, every download's frames open at the phone. Beside them,
// without a target, the phone tool's own data-port code (Node,
// bench/link/phone_tool.mjs) in its 16 MiB ranges: whether the tool itself
// keeps up with the link.
//
// Then where the time of a 16 MiB range goes: the connection (its
// handshake), for an upload the acknowledgement's trip and the PC's own work
// (the CPU time of the connection's thread while it reads and opens the
// frames, beside the transfer), for a download the wait for its first byte,
// and slow start and loss (what the range took beyond those and its bytes at
// the plain transfer's rate); and beside it a plain TCP transfer in the same
// 16 MiB connections, one after another, which pays the same handshakes,
// slow starts and acknowledgements: what is left between the data port and
// that figure is the PC's.
//
// Over a poor Wi-Fi (25 ms ± 10 ms each way, 2 % loss), used for this
// alone, the phone tool (Node, bench/link/phone_requests.mjs) makes 300
// sealed health requests one after another to the real LAN server, on the
// connection it keeps: their median and p99, with p99 / median against its
// target, and beside them what each side's TCP did (retransmissions, tail
// loss probes, time-outs; nstat in each namespace), which is what the tail
// is made of. A reply the PC loses is sent again two round trips and the
// floor of its time-out later (its accepted LAN sockets have a floor of
// 20 ms): some 130 to 200 ms in all. A request the phone loses waits for
// the phone's own kernel: two round trips and its stock 200 ms floor, some
// 300 to 350 ms. At 2 % loss some six of 300 requests lose theirs, so the
// p99 (the fourth slowest) is most often one of those: the phone's side
// decides it, and the benchmark leaves the phone's namespace as it is.
//
// It runs as root in namespaces of its own; without them it says so and
// skips (exit status 0, no target lines).

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "crypto/e2e.hpp"
#include "health/feature.hpp"
#include "server/routes.hpp"
#include "transfer/data_port/connection.hpp"
#include "transfer/data_port/wire.hpp"
#include "data_port_peer.hpp"
#include "lib/app_state.hpp"
#include "lib/globals.hpp"
#include "pairing_session/frame_nonces.hpp"
#include "platform/file_io.hpp"
#include "platform/system.hpp"
#include "server/lan_server.hpp"
#include "server/raw_connection.hpp"
#include "targets.hpp"
#include "transfer/transfer_tables/incoming.hpp"
#include "transfer/transfer_tables/outgoing.hpp"
#include "transfer/transfer_tables/testing/tables.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using hl::bench::kDataPortKey;
using hl::bench::Pieces;
using hl::data_port::kMaxSentChunk;

const char* const kPcAddress = "10.199.64.1";
const char* const kPhoneAddress = "10.199.64.2";
// The phone tool's range: one connection per 16 MiB, one after another.
constexpr std::uint64_t kPhoneRange = std::uint64_t{16} << 20;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// What a profile's link is used for.
enum class Use { transfers, requests };

struct Profile {
  const char* name;
  std::vector<std::string> filter;  // wirefilter's options
  int runs;                         // turns of the six transfers, unless HL_BENCH_LINK_RUNS says
  Use use = Use::transfers;
};

// The phone tool's sealed requests over the poor Wi-Fi.
constexpr int kPhoneRequests = 300;
constexpr const char* kPhoneUuid = "BENCH-PHONE";
constexpr const char* kPcUuid = "BENCH-PC";
constexpr std::uint16_t kHttpPort = 52800;

// Runs `command`; its exit status.
int run(const std::string& command) { return std::system(command.c_str()); }

std::string link_script() { return std::string(HL_REPO_ROOT) + "/bench/link/netns.sh"; }

// Seconds of the phone tool's own data-port code (Node, tools/phone) moving
// the file in its 16 MiB ranges from the phone's namespace; 0 when it could
// not (the tool not built, a range that failed: said on standard error).
double phone_tool(const std::string& phone_ns, const char* mode, std::uint16_t port, const std::string& id,
                  std::uint64_t size, const fs::path& out) {
  const std::string root = HL_REPO_ROOT;
  if (!fs::exists(root + "/tools/phone/dist/lib/index.js")) return 0;
  const std::string command = "ip netns exec " + phone_ns + " node '" + root + "/bench/link/phone_tool.mjs' " + mode +
                              " " + kPcAddress + " " + std::to_string(port) + " " + id + " " + std::to_string(size) +
                              " " + std::to_string(kPhoneRange) + " >'" + out.string() + "'";
  if (run(command) != 0) return 0;
  double seconds = 0;
  if (FILE* f = std::fopen(out.c_str(), "r")) {
    if (std::fscanf(f, "seconds %lf", &seconds) != 1) seconds = 0;
    std::fclose(f);
  }
  return seconds;
}

// This thread into the named network namespace; false when it cannot go.
bool enter_namespace(const std::string& name) {
  const std::string path = "/run/netns/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

// Runs `job` on a thread of its own in the phone's namespace and waits for it.
void as_phone(const std::string& ns, const std::function<void()>& job) {
  std::thread t([&] {
    if (!enter_namespace(ns)) {
      std::fprintf(stderr, "cannot enter %s\n", ns.c_str());
      std::exit(1);
    }
    job();
  });
  t.join();
}

tcp::socket connect_to(asio::io_context& io, std::uint16_t port) {
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address_v4(kPcAddress), port), ec);
  if (ec) {
    std::fprintf(stderr, "no connection to the PC over the link: %s\n", ec.message().c_str());
    std::exit(1);
  }
  s.set_option(tcp::no_delay(true));
  return s;
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The PC's own work on the ranges from the phone: the CPU time of each
// upload connection's thread, summed.
std::mutex g_cpu_mutex;
double g_upload_cpu = 0;       // guarded by g_cpu_mutex
int g_upload_connections = 0;  // guarded by g_cpu_mutex
std::atomic<bool> g_uploading{false};

void timed_data_connection(std::unique_ptr<hl::server::RawConnection> connection) {
  const double before = thread_cpu_seconds();
  const bool upload = g_uploading.load();
  hl::data_port::data_connection_task(std::move(connection));
  if (!upload) return;
  std::lock_guard lock(g_cpu_mutex);
  g_upload_cpu += thread_cpu_seconds() - before;
  ++g_upload_connections;
}

// The PC's data port, listening on its address in the namespace this thread is
// in.
std::unique_ptr<hl::server::LanServer> start_pc(std::uint16_t data_port, const fs::path& nonce_file) {
  hl::pairing_session::read_frame_nonces_at_start(nonce_file);
  hl::E2E_SESSION_KEY.set(kDataPortKey);
  hl::PHONE_PROVEN_ADDRESS.set(kPhoneAddress);
  hl::server::set_raw_connection_handler(hl::server::RawPort::data, &timed_data_connection);
  hl::server::LanServerConfig config;
  hl::set_this_pc_uuid("BENCH-PC");
  config.bind_address = kPcAddress;
  config.data_port = data_port;
  auto started = hl::server::start_lan_server(config);
  if (!started) {
    std::fprintf(stderr, "LAN server did not start: %s\n", started.error().c_str());
    std::exit(1);
  }
  return std::move(*started);
}


// The phone's identity key, as bench/link/phone_requests.mjs makes it too.
hl::Key32 phone_identity_key() {
  hl::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(101 + i * 7);
  return k;
}

// The PC's LAN server with its health route, paired with the phone whose
// identity key phone_identity_key() is, listening on its address in the
// namespace this thread is in. The PC's own key lives in `config_home`.
std::unique_ptr<hl::server::LanServer> start_pc_for_requests(const fs::path& config_home, std::string& pc_public) {
  ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
  const hl::Key32 desktop = hl::device_secret_key();
  pc_public = hl::base64_encode(hl::x25519_public_key(desktop));
  const hl::Key32 phone = phone_identity_key();
  const std::string phone_public = hl::base64_encode(hl::x25519_public_key(phone));
  hl::SIGNED_OUT.set(false);
  hl::AUTH_SESSION.set(hl::AuthSession{"desktop-jwt", "bench-user"});
  hl::CURRENT_SESSION.set(hl::PairingSession{.user_id = "bench-user", .user_email = "bench@example.com",
                                             .device_type = "phone", .device_name = "Bench iPhone",
                                             .phone_uuid = kPhoneUuid, .pc_uuid = kPcUuid, .paired_at = 0,
                                             .peer_public_key = phone_public});
  hl::E2E_SESSION_KEY.set(*hl::derive_session_key_from(desktop, phone_public, hl::pair_id(kPhoneUuid, kPcUuid)));
  hl::PHONE_PROVEN_ADDRESS.set(kPhoneAddress);
  hl::LAN_IP.set(kPcAddress);  // the address the program would offer the phone
  hl::server::register_routes(hl::health::routes());
  hl::set_this_pc_uuid(kPcUuid);
  hl::server::LanServerConfig config;
  config.bind_address = kPcAddress;
  config.http_port = kHttpPort;
  auto started = hl::server::start_lan_server(config);
  if (!started) {
    std::fprintf(stderr, "LAN server did not start: %s\n", started.error().c_str());
    std::exit(1);
  }
  return std::move(*started);
}

// The milliseconds of each of the phone tool's sealed requests, in order;
// empty when the tool did not run or a request failed (said on standard
// error).
std::vector<double> phone_requests(const std::string& phone_ns, const std::string& pc_public, const fs::path& out) {
  const std::string root = HL_REPO_ROOT;
  if (!fs::exists(root + "/tools/phone/dist/lib/index.js")) return {};
  const std::string command = "ip netns exec " + phone_ns + " node '" + root + "/bench/link/phone_requests.mjs' " +
                              kPcAddress + " " + std::to_string(kHttpPort) + " " + std::to_string(kPhoneRequests) +
                              " '" + pc_public + "' " + kPcUuid + " " + kPhoneUuid + " >'" + out.string() + "'";
  if (run(command) != 0) return {};
  std::vector<double> times;
  if (FILE* f = std::fopen(out.c_str(), "r")) {
    double ms = 0;
    while (std::fscanf(f, "%lf", &ms) == 1) times.push_back(ms);
    std::fclose(f);
  }
  return times;
}

// What one namespace's TCP did meanwhile: segments retransmitted, tail loss
// probes, retransmission time-outs.
struct TcpCounts {
  long retransmitted = 0, probes = 0, timeouts = 0;
};

TcpCounts tcp_counts(const std::string& ns, const fs::path& out) {
  TcpCounts c;
  if (run("ip netns exec " + ns + " nstat -az TcpRetransSegs TcpExtTCPLossProbes TcpExtTCPTimeouts >'" + out.string() +
          "' 2>/dev/null") != 0)
    return c;
  if (FILE* f = std::fopen(out.c_str(), "r")) {
    char name[64];
    long value = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "%63s %ld", name, &value) != 2) continue;
      const std::string n = name;
      if (n == "TcpRetransSegs") c.retransmitted = value;
      if (n == "TcpExtTCPLossProbes") c.probes = value;
      if (n == "TcpExtTCPTimeouts") c.timeouts = value;
    }
    std::fclose(f);
  }
  return c;
}

TcpCounts since(const TcpCounts& before, const TcpCounts& after) {
  return {after.retransmitted - before.retransmitted, after.probes - before.probes, after.timeouts - before.timeouts};
}

// The value below which `share` of the sorted times lie (nearest rank).
double percentile(const std::vector<double>& sorted, double share) {
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

// The phone tool's sealed requests over the profile's link, with what each
// side's TCP did meanwhile.
void requests_over(const Profile& profile, const std::string& ns, const fs::path& dir) {
  std::vector<double> times;
  TcpCounts pc_tcp, phone_tcp;
  std::thread pc_side([&] {
    if (!enter_namespace(ns + "-pc")) {
      std::fprintf(stderr, "cannot enter the PC's namespace\n");
      std::exit(1);
    }
    std::string pc_public;
    auto server = start_pc_for_requests(dir / "config", pc_public);
    const std::string phone_ns = ns + "-phone";
    const TcpCounts pc_before = tcp_counts(ns + "-pc", dir / "nstat.out");
    const TcpCounts phone_before = tcp_counts(phone_ns, dir / "nstat.out");
    times = phone_requests(phone_ns, pc_public, dir / "requests.out");
    pc_tcp = since(pc_before, tcp_counts(ns + "-pc", dir / "nstat.out"));
    phone_tcp = since(phone_before, tcp_counts(phone_ns, dir / "nstat.out"));
    server->stop();
  });
  pc_side.join();
  if (times.size() != static_cast<std::size_t>(kPhoneRequests)) {
    std::printf("%s: the phone tool's requests did not run (tools/phone built? see above)\n", profile.name);
    return;
  }
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  const double median = percentile(sorted, 0.5), p99 = percentile(sorted, 0.99);
  // The slow ones, against the median: each lost segment's recovery shows
  // as one of these.
  std::string slow;
  int slow_count = 0;
  for (double t : sorted)
    if (t > 2 * median) {
      slow += (slow.empty() ? "" : ", ") + std::to_string(static_cast<int>(std::lround(t)));
      ++slow_count;
    }
  std::printf(
      "%s: %d sealed health requests by the phone tool, one after another: median %.1f ms, p99 %.1f ms; %d above "
      "twice the median (ms: %s)\n",
      profile.name, kPhoneRequests, median, p99, slow_count, slow.empty() ? "none" : slow.c_str());
  std::printf(
      "%s: meanwhile the PC's TCP retransmitted %ld segments (%ld tail loss probes, %ld time-outs), the phone's "
      "%ld (%ld, %ld)\n",
      profile.name, pc_tcp.retransmitted, pc_tcp.probes, pc_tcp.timeouts, phone_tcp.retransmitted, phone_tcp.probes,
      phone_tcp.timeouts);
  char detail[120];
  std::snprintf(detail, sizeof detail, " (p99 %.1f ms, median %.1f ms)", p99, median);
  hl::bench::print_ratio(std::string(profile.name) + ": the phone tool's sealed requests p99 / median", p99 / median,
                         hl::bench::at_most(3), detail);
}

// What the 16 MiB ranges of a run cost, summed: the connection, (for a
// download) the wait from the header to the first byte, the whole range.
struct RangeTimes {
  double connect = 0, first_byte = 0, total = 0;
  int ranges = 0;
};

// Seconds of an upload of `size` bytes in ranges of `range` (the whole file
// when 0), from the first connection until the last acknowledgement.
double upload(const std::string& phone_ns, std::uint16_t port, const fs::path& temp, std::uint64_t size,
              std::uint64_t range, RangeTimes* times) {
  hl::bench::make_upload_file(temp, size);
  hl::transfer_tables::clear_incoming_for_testing();
  hl::transfer_tables::put_incoming("bench-link-up", hl::IncomingStream{temp, {}, size, "bench.bin", std::nullopt});
  if (range == 0) range = size;
  double seconds = 0;
  g_uploading = true;
  as_phone(phone_ns, [&] {
    asio::io_context io;
    const auto start = Clock::now();
    for (std::uint64_t at = 0; at < size; at += range) {
      const std::uint64_t n = std::min(range, size - at);
      const auto range_start = Clock::now();
      tcp::socket s = connect_to(io, port);
      const double connected = seconds_since(range_start);
      asio::write(s, asio::buffer(hl::bench::range_header("bench-link-up", at, n)));
      if (!hl::bench::send_frames(s, at, n, Pieces::whole)) break;
      std::uint8_t ack = 0;
      boost::system::error_code ec;
      asio::read(s, asio::buffer(&ack, 1), ec);
      if (ec || ack != 1) break;
      if (times) {
        times->connect += connected;
        times->total += seconds_since(range_start);
        ++times->ranges;
      }
    }
    seconds = seconds_since(start);
  });
  g_uploading = false;
  auto entry = hl::transfer_tables::find_incoming("bench-link-up");
  if (!entry || !hl::transfer_tables::covers_exactly(entry->received_ranges, size)) {
    std::fprintf(stderr, "the upload did not arrive whole\n");
    std::exit(1);
  }
  return seconds;
}

// Seconds of a download of the whole file in ranges of `range` (the whole
// file when 0); every frame is opened at the phone, as the phone does.
double download(const std::string& phone_ns, std::uint16_t port, const fs::path& file, std::uint64_t size,
                std::uint64_t range, RangeTimes* times) {
  hl::transfer_tables::clear_outgoing_for_testing();
  hl::PendingDownload d;
  d.transfer_id = "bench-link-down";
  d.file_path = file;
  d.total_size = size;
  hl::transfer_tables::enqueue(d);
  if (range == 0) range = size;
  double seconds = 0;
  std::uint64_t got = 0;
  as_phone(phone_ns, [&] {
    asio::io_context io;
    const auto start = Clock::now();
    for (std::uint64_t at = 0; at < size; at += range) {
      const auto range_start = Clock::now();
      tcp::socket s = connect_to(io, port);
      const double connected = seconds_since(range_start);
      asio::write(s, asio::buffer(hl::bench::range_header("bench-link-down", at, std::min(range, size - at))));
      double first = 0;
      got += hl::bench::read_frames(
          s, at, true, [&] { first = seconds_since(range_start); }, Pieces::whole);
      if (times) {
        times->connect += connected;
        times->first_byte += first - connected;
        times->total += seconds_since(range_start);
        ++times->ranges;
      }
    }
    seconds = seconds_since(start);
  });
  hl::transfer_tables::clear_outgoing_for_testing();
  if (got != size) {
    std::fprintf(stderr, "the download gave %llu of %llu bytes\n", static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(size));
    std::exit(1);
  }
  return seconds;
}

// Seconds of a plain TCP transfer of the same frames over one connection,
// sealed beforehand: from the phone to the PC (which answers one byte at
// the end, as the data port does) or the other way.
double plain(const std::string& phone_ns, std::uint64_t size, bool to_pc, std::uint64_t range = 0) {
  if (range == 0) range = size;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4(kPcAddress), 0));
  const auto port = acceptor.local_endpoint().port();
  std::vector<std::vector<std::uint8_t>> frames(16);
  for (auto& frame : frames) {
    (void)hl::data_port::chunk_area(frame, kMaxSentChunk);
    hl::data_port::seal_frame(frame, kMaxSentChunk, kDataPortKey, hl::Nonce12{}, 0);
  }
  const auto send_all = [&](tcp::socket& s, std::uint64_t n) {
    boost::system::error_code ec;
    std::size_t next = 0;
    for (std::uint64_t at = 0; at < n && !ec; at += kMaxSentChunk, next = (next + 1) % frames.size())
      hl::bench::write_frame(s, frames[next], Pieces::whole, ec);
  };
  std::thread pc([&] {
    for (std::uint64_t at = 0; at < size; at += range) {
      tcp::socket s = acceptor.accept();
      s.set_option(tcp::no_delay(true));
      if (to_pc) {
        (void)hl::bench::read_frames(s, 0, false, {}, Pieces::whole);
        const std::uint8_t ack = 1;
        asio::write(s, asio::buffer(&ack, 1));
      } else {
        send_all(s, std::min(range, size - at));
      }
    }
  });
  double seconds = 0;
  as_phone(phone_ns, [&] {
    asio::io_context phone_io;
    const auto start = Clock::now();
    for (std::uint64_t at = 0; at < size; at += range) {
      tcp::socket s = connect_to(phone_io, port);
      if (to_pc) {
        send_all(s, std::min(range, size - at));
        s.shutdown(tcp::socket::shutdown_send);
        std::uint8_t ack = 0;
        asio::read(s, asio::buffer(&ack, 1));
      } else {
        (void)hl::bench::read_frames(s, 0, false, {}, Pieces::whole);
      }
    }
    seconds = seconds_since(start);
  });
  pc.join();
  return seconds;
}

// The command that takes the run's namespaces away again.
std::string g_link_down;

void keep_least(double& kept, double value) { kept = kept == 0 ? value : std::min(kept, value); }

}  // namespace

int main() {
  hl::platform::keep_large_buffers_for_reuse();
  if (::geteuid() != 0) {
    std::printf(
        "link benchmark skipped: it needs root to make its network "
        "namespaces\n");
    return 0;
  }
  const std::uint64_t mib = hl::bench::mib_to_move("HL_BENCH_LINK_MIB", 256);
  const std::uint64_t size = mib << 20;
  const char* runs_text = std::getenv("HL_BENCH_LINK_RUNS");
  const fs::path dir = hl::bench::run_folder("hl-bench-link");
  const std::string ns = "hlbl" + std::to_string(::getpid());
  const fs::path link_dir = dir / "link";
  const std::string script = link_script();
  const auto link_up = [&](const Profile& p) {
    std::string command = "'" + script + "' up " + ns + " '" + link_dir.string() + "'";
    for (const auto& o : p.filter) command += " " + o;
    return run(command + " 2>'" + (dir / "link.err").string() + "'") == 0;
  };
  g_link_down = "'" + script + "' down " + ns + " '" + link_dir.string() + "'";
  // A run that ends early (a transfer that failed exits) takes its
  // namespaces and the link's processes away all the same.
  std::atexit([] { (void)run(g_link_down); });
  const auto link_down = [&] { (void)run(g_link_down); };

  // A lossy link's figures vary from run to run with where the losses fall,
  // the plain transfer's as much as ours: three turns. At the cap the link's
  // rate decides alone, and one turn of its 23 s transfers is steady.
  const std::vector<Profile> profiles = {
      {"clean link", {}, 3},
      {"home Wi-Fi (4 ms ± 2 ms, 0.5 % loss)", {"-d", "4+2", "-l", "0.5"}, 3},
      {"home Wi-Fi at 100 Mbit/s", {"-d", "4+2", "-l", "0.5", "-b", "12500000"}, 1},
      {"poor Wi-Fi (25 ms ± 10 ms each way, 2 % loss)", {"-d", "25+10", "-l", "2"}, 1, Use::requests},
  };
  const fs::path temp = dir / "bench-link-up__bench.bin";
  const std::string mib_text = std::to_string(mib) + " MiB";
  const char* only = std::getenv("HL_BENCH_LINK_ONLY");  // a profile's name begins so: that one alone
  for (const Profile& profile : profiles) {
    if (only && !std::string(profile.name).starts_with(only)) continue;
    if (!link_up(profile)) {
      std::string why;
      if (FILE* f = std::fopen((dir / "link.err").c_str(), "r")) {
        char line[400];
        while (std::fgets(line, sizeof line, f)) why += line;
        std::fclose(f);
      }
      while (!why.empty() && why.back() == '\n') why.pop_back();
      std::printf("link benchmark skipped: %s\n", why.c_str());
      link_down();
      fs::remove_all(dir);
      return 0;
    }
    if (profile.use == Use::requests) {
      requests_over(profile, ns, dir);
      link_down();
      continue;
    }
    double plain_up = 0, up16 = 0, up_whole = 0, plain_down = 0, down16 = 0, down_whole = 0;
    double tool_up = 0, tool_down = 0;
    double plain_up16 = 0, plain_down16 = 0;  // plain TCP in the same connections as the phone's ranges
    RangeTimes best_ranges, best_down_ranges;
    double best_cpu_per_range = 0;
    // The PC's side lives in the PC's namespace, on a thread of its own
    // whose children (the server's) stay there.
    std::thread pc_side([&] {
      if (!enter_namespace(ns + "-pc")) {
        std::fprintf(stderr, "cannot enter the PC's namespace\n");
        std::exit(1);
      }
      // The data port's number in this namespace; nothing else listens here.
      const std::uint16_t data_port = 52801;
      auto server = start_pc(data_port, dir / "frame-nonces.bin");
      const std::string phone_ns = ns + "-phone";
      // The link warmed up, the file's pages made.
      (void)plain(phone_ns, std::min<std::uint64_t>(size, 32 << 20), true);
      const int runs = runs_text ? std::max(1, std::atoi(runs_text)) : profile.runs;
      for (int i = 0; i < runs; ++i) {
        keep_least(plain_up, plain(phone_ns, size, true));
        {
          std::lock_guard lock(g_cpu_mutex);
          g_upload_cpu = 0;
          g_upload_connections = 0;
        }
        RangeTimes times;
        const double t16 = upload(phone_ns, data_port, temp, size, kPhoneRange, &times);
        if (up16 == 0 || t16 < up16) {
          best_ranges = times;
          std::lock_guard lock(g_cpu_mutex);
          best_cpu_per_range = g_upload_connections ? g_upload_cpu / g_upload_connections : 0;
        }
        keep_least(up16, t16);
        keep_least(up_whole, upload(phone_ns, data_port, temp, size, 0, nullptr));
        keep_least(plain_down, plain(phone_ns, size, false));
        RangeTimes down_times;
        const double d16 = download(phone_ns, data_port, temp, size, kPhoneRange, &down_times);
        if (down16 == 0 || d16 < down16) best_down_ranges = down_times;
        keep_least(down16, d16);
        keep_least(down_whole, download(phone_ns, data_port, temp, size, 0, nullptr));
        keep_least(plain_up16, plain(phone_ns, size, true, kPhoneRange));
        keep_least(plain_down16, plain(phone_ns, size, false, kPhoneRange));
        // The phone tool itself, so that a figure of the tool is known not to
        // be the tool's own limit.
        hl::bench::make_upload_file(temp, size);
        hl::transfer_tables::clear_incoming_for_testing();
        hl::transfer_tables::put_incoming("bench-link-up", hl::IncomingStream{temp, {}, size, "bench.bin", std::nullopt});
        g_uploading = true;
        const double node_up = phone_tool(phone_ns, "up", data_port, "bench-link-up", size, dir / "tool.out");
        g_uploading = false;
        if (node_up > 0) keep_least(tool_up, node_up);
        hl::PendingDownload d;
        d.transfer_id = "bench-link-down";
        d.file_path = temp;
        d.total_size = size;
        hl::transfer_tables::clear_outgoing_for_testing();
        hl::transfer_tables::enqueue(d);
        const double node_down = phone_tool(phone_ns, "down", data_port, "bench-link-down", size, dir / "tool.out");
        hl::transfer_tables::clear_outgoing_for_testing();
        if (node_down > 0) keep_least(tool_down, node_down);
      }
      server->stop();
    });
    pc_side.join();
    link_down();

    char detail[200];
    const auto line = [&](const std::string& what, double ours, double floor) {
      std::snprintf(detail, sizeof detail, " (%.2f s against %.2f s, %.0f MB/s)", ours, floor,
                    static_cast<double>(size) / ours / 1e6);
      hl::bench::print_ratio(std::string(profile.name) + ": " + mib_text + " " + what, floor / ours,
                             hl::bench::at_least(0.9), detail);
    };
    // The phone's 16 MiB ranges, one connection each, cost what that pattern
    // costs any TCP sender (a handshake, slow start and an acknowledgement
    // per range): their floor is plain TCP sent in the same pattern. One
    // range is one connection: its floor is plain TCP in one.
    line("upload in 16 MiB ranges / plain TCP in the same 16 MiB connections", up16, plain_up16);
    line("upload in one range / plain TCP", up_whole, plain_up);
    line("download in 16 MiB ranges / plain TCP in the same 16 MiB connections", down16, plain_down16);
    line("download in one range / plain TCP", down_whole, plain_down);
    // What the phone's pattern itself costs on this link, whoever sends:
    // the phone's to change, not the PC's, so no target.
    std::printf(
        "%s: the 16 MiB pattern's own cost: plain TCP in 16 MiB connections / in one: upload %.2f (%.2f s "
        "against %.2f s), download %.2f (%.2f s against %.2f s); the data port in 16 MiB ranges / plain TCP in "
        "one: upload %.2f, download %.2f\n",
        profile.name, plain_up / plain_up16, plain_up16, plain_up, plain_down / plain_down16, plain_down16,
        plain_down, plain_up / up16, plain_down / down16);
    if (tool_up > 0 && tool_down > 0) {
      std::printf(
          "%s: the phone tool (Node) itself in 16 MiB ranges: upload %.2f s (%.2f of plain TCP; the benchmark's "
          "phone %.2f), download %.2f s (%.2f; %.2f)\n",
          profile.name, tool_up, plain_up / tool_up, plain_up / up16, tool_down, plain_down / tool_down,
          plain_down / down16);
    } else {
      std::printf("%s: the phone tool (Node) did not run (tools/phone built? see above)\n", profile.name);
    }
    if (best_ranges.ranges > 0) {
      const double n = best_ranges.ranges;
      const double range_s = best_ranges.total / n;
      const double connect_s = best_ranges.connect / n;
      const double at_rate_s = plain_up * static_cast<double>(kPhoneRange) / static_cast<double>(size);
      // The acknowledgement waits a trip back: about the handshake's round
      // trip.
      const double ack_s = connect_s;
      const double rest_s = std::max(0.0, range_s - connect_s - ack_s - at_rate_s);
      std::printf(
          "%s: where a 16 MiB upload range's %.1f ms go: connection "
          "%.1f ms, acknowledgement %.1f ms, slow start "
          "and loss %.1f ms, its bytes at the plain transfer's rate "
          "%.1f ms; the PC's own work %.1f ms of CPU "
          "beside the transfer\n",
          profile.name, range_s * 1e3, connect_s * 1e3, ack_s * 1e3, rest_s * 1e3, at_rate_s * 1e3,
          best_cpu_per_range * 1e3);
    }
    if (best_down_ranges.ranges > 0) {
      const double n = best_down_ranges.ranges;
      const double range_s = best_down_ranges.total / n;
      const double connect_s = best_down_ranges.connect / n;
      const double first_s = best_down_ranges.first_byte / n;
      const double at_rate_s = plain_down * static_cast<double>(kPhoneRange) / static_cast<double>(size);
      const double rest_s = std::max(0.0, range_s - connect_s - first_s - at_rate_s);
      std::printf(
          "%s: where a 16 MiB download range's %.1f ms go: connection "
          "%.1f ms, from its header to the first byte "
          "%.1f ms (a round trip and the PC's start of the range), "
          "slow start and loss %.1f ms, its bytes at the "
          "plain transfer's rate %.1f ms\n",
          profile.name, range_s * 1e3, connect_s * 1e3, first_s * 1e3, rest_s * 1e3, at_rate_s * 1e3);
    }
  }
  fs::remove_all(dir);
  hl::bench::print_target_summary();
  return 0;
}
