// Many small files through the real LAN server and data port, in one run:
//
//   queue   1,000 and then 10,000 queued 4 KiB files fetched as the phone
//           does (one range over the data port, then POST /download_done):
//           the desktop's CPU per file (the process's CPU less the phone's
//           thread), the larger queue against the smaller (target at most
//           1.5: a fetched file costs the same whatever is still queued);
//           and the transfer worker's 15 s cycle per queued file, the
//           larger queue against the smaller (target at most 4: linear,
//           less what a larger table costs the caches and the sort).
//   list    GET /download_info with 10,000 queued: the time per queued row
//           of the quickest call (target at most 2 us), and a sealed GET
//           /health sent right after the call, against the same request alone
//           (target at most 1.5: listing a large queue holds up no other
//           request); and a data-port header of a queued file sent right
//           after the call, to the first byte of its range, against one
//           alone (target at most 1.5: every header looks its file up in the
//           queue the listing copies).
//   upload  1,000 uploads of 4 KiB (POST /transfer/init, one range over the
//           data port, POST /transfer/{id}/complete), signed in at the
//           backend stand-in of tools/devbackend as `make run` starts it, so
//           that every upload writes its history row: the time per file
//           against its floor measured in the same run (target at most 1.5):
//           two sealed requests (a GET /health with the phone's token), one
//           data connection (an empty range of a live upload, acknowledged)
//           and one 4 KiB file created, written, flushed to the device and
//           renamed into the receive folder, as the upload's own file is;
//           beside it the time per file against one bare GET /health round
//           trip. Uploads and floor are measured in turns, so that both meet
//           the same load. Afterwards every row must be at the backend,
//           "successful".
//
// The phone's side is played by this process. Everything lives in a folder
// of its own under the temporary folder, removed at the end.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/app_state.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "transfer/data_port/connection.hpp"
#include "health/feature.hpp"
#include "transfer/data_port/wire.hpp"
#include "http/http.hpp"
#include "lib/globals.hpp"
#include "pairing_session/phone_presence.hpp"
#include "platform/system.hpp"
#include "server/lan_auth.hpp"
#include "server/lan_routes.hpp"
#include "server/lan_server.hpp"
#include "server/raw_connection.hpp"
#include "state/receive_dir.hpp"
#include "targets.hpp"
#include "testing/loopback_http.hpp"
#include "transfer/feature.hpp"
#include "transfer/transfer_history/history.hpp"
#include "transfer/transfer_tables/incoming.hpp"
#include "transfer/transfer_tables/outgoing.hpp"
#include "transfer/transfer_tables/queue_file.hpp"
#include "transfer/transfer_tables/testing/tables.hpp"
#include "transfer/transfer_worker/worker.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace fs = std::filesystem;

constexpr const char* kPhone = "BENCH-PHONE";
constexpr const char* kPc = "BENCH-PC";
constexpr std::size_t kFileSize = 4096;

const hl::Key32 kKey = [] {
  hl::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 13 + 7);
  return k;
}();

pid_t g_backend_pid = -1;  // stopped by its process id however the run ends

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_transfer_files: %s\n", why.c_str());
  if (g_backend_pid > 0) {
    ::kill(g_backend_pid, SIGTERM);
    ::waitpid(g_backend_pid, nullptr, 0);
  }
  std::exit(1);
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double process_cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_s() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::atomic<std::uint64_t> g_seq = 1;  // the phone may send from two threads

// The LAN token of one request, as the phone mints it.
std::string token(const std::string& method, const std::string& path) {
  const std::uint64_t seq = ++g_seq;
  hl::Nonce12 nonce{};
  for (std::size_t i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(seq >> (8 * i));
  const std::string claim =
      R"({"t":"lan","m":")" + method + R"(","p":")" + path + R"(","u":")" + std::string(kPhone) + R"("})";
  auto e = hl::seal_envelope_with(kKey, nonce, hl::unix_millis_now(), hl::as_bytes(claim), seq);
  return "hl1." + e->n + "." + e->c + "." + std::to_string(e->ts) + "." + std::to_string(e->seq);
}

// One request of the phone on a connection of its own; the status and the body.
std::pair<int, std::string> lan_request(std::uint16_t port, const std::string& method, const std::string& path,
                                        const std::string& body = "") {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-device-uuid: " + kPhone +
                    "\r\nx-hl-auth: " + token(method, path) + "\r\nConnection: close\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  auto reply = hl::test_support::loopback_http(port, req);
  if (!reply) return {-1, ""};
  return {hl::test_support::http_status(*reply), hl::test_support::http_body(*reply)};
}

tcp::socket data_connection(asio::io_context& io, std::uint16_t port, const std::string& id, std::uint64_t length) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  s.set_option(tcp::no_delay(true));
  auto h = hl::data_port::encode_transfer_header({id, hl::transfer_tables::ByteOffset{0}, hl::transfer_tables::ByteLength{length}});
  asio::write(s, asio::buffer(h));
  return s;
}

// The phone fetches one queued file: its bytes, then POST /download_done.
void fetch(asio::io_context& io, std::uint16_t lan_port, std::uint16_t data_port, const std::string& id) {
  tcp::socket s = data_connection(io, data_port, id, kFileSize);
  std::vector<std::uint8_t> all;
  boost::system::error_code ec;
  std::uint8_t buf[16384];
  while (true) {
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    all.insert(all.end(), buf, buf + n);
  }
  if (all.size() != 4 + 12 + kFileSize + hl::data_port::kTagSize) fail("a fetch gave " + std::to_string(all.size()) + " bytes");
  auto [status, body] = lan_request(lan_port, "POST", "/download_done", R"({"transfer_id":")" + id + R"("})");
  if (status != 200) fail("download_done was answered " + std::to_string(status) + " " + body);
}

// `count` files of 4 KiB queued afresh; their ids in queue order.
std::vector<std::string> fill_queue(const fs::path& dir, int count) {
  hl::transfer_tables::clear_outgoing_for_testing();
  const std::string content(kFileSize, 'q');
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    const fs::path file = dir / (std::string(id) + ".bin");
    std::ofstream(file, std::ios::binary) << content;
    hl::PendingDownload d;
    d.transfer_id = id;
    d.filename = file.filename().string();
    d.mimetype = "application/octet-stream";
    d.total_size = kFileSize;
    d.total_chunks = 1;
    d.chunk_size = kFileSize;
    d.file_path = file;
    d.created_at = 1'740'816'000;
    d.rel_path = d.filename;
    d.seq = static_cast<std::uint64_t>(i);
    hl::transfer_tables::enqueue(d);
    ids.push_back(id);
  }
  return ids;
}

// The desktop's CPU per fetched file with `count` files queued.
double queue_cpu_per_file_ms(std::uint16_t lan_port, std::uint16_t data_port, const fs::path& dir, int count) {
  const std::vector<std::string> ids = fill_queue(dir, count);
  if (!hl::transfer_tables::save_pending_transfers()) fail("the queue could not be saved");
  asio::io_context io;
  const double cpu0 = process_cpu_s(), phone0 = thread_cpu_s();
  for (const auto& id : ids) fetch(io, lan_port, data_port, id);
  const double desktop = (process_cpu_s() - cpu0) - (thread_cpu_s() - phone0);
  if (!hl::transfer_tables::queue_entries().empty() || fs::exists(hl::transfer_tables::pending_downloads_path()))
    fail("the queue was not empty after every file was fetched");
  for (const auto& id : ids) fs::remove(dir / (id + ".bin"));
  return desktop * 1000 / count;
}

// The transfer worker's cycle over `count` queued files (the phone away, so
// every entry ages), in microseconds per queued file; nothing leaves the
// process (no backend, no file written).
double worker_cycle_us_per_file(const fs::path& dir, int count, int cycles) {
  const std::vector<std::string> ids = fill_queue(dir, count);
  hl::transfer_worker::WorkerDeps deps = hl::transfer_worker::default_worker_deps();
  deps.now_seconds = [] { return std::int64_t{1'740'816'000}; };
  const auto last_seen = hl::LAST_PHONE_HEARTBEAT.exchange(std::nullopt);  // the phone away
  deps.save_queue = []() -> std::expected<void, std::string> { return {}; };
  const auto signed_in = hl::AUTH_SESSION.exchange(std::nullopt);  // nobody signed in: no backend step
  hl::transfer_worker::TransferWorker worker(deps);
  worker.start();
  worker.cycle();  // every entry seen once
  // The quickest cycle: what the others cost more is the machine's other work.
  double best = 1e9;
  for (int i = 0; i < cycles; ++i) {
    const double t0 = thread_cpu_s();
    worker.cycle();
    best = std::min(best, thread_cpu_s() - t0);
  }
  const double us = best * 1e6 / count;
  hl::transfer_tables::clear_outgoing_for_testing();
  for (const auto& id : ids) fs::remove(dir / (id + ".bin"));
  hl::AUTH_SESSION.set(signed_in);
  hl::LAST_PHONE_HEARTBEAT.set(last_seen);
  return us;
}

double g_init_s = 0, g_range_s = 0, g_complete_s = 0;  // the parts of the uploads, summed

// The phone sends one 4 KiB file.
void upload(asio::io_context& io, std::uint16_t lan_port, std::uint16_t data_port, const std::string& id, int n) {
  const nlohmann::json init = {{"transfer_id", id},
                               {"filename", "small-" + std::to_string(n) + ".bin"},
                               {"total_size", kFileSize},
                               {"mimetype", "application/octet-stream"}};
  const double t0 = now_s();
  auto [status, body] = lan_request(lan_port, "POST", "/transfer/init", init.dump());
  if (status != 200 || body.find(R"("success":true)") == std::string::npos)
    fail("transfer/init was answered " + std::to_string(status) + " " + body);
  const double t1 = now_s();
  tcp::socket s = data_connection(io, data_port, id, kFileSize);
  std::vector<std::uint8_t> frame;
  auto area = hl::data_port::chunk_area(frame, kFileSize);
  std::fill(area.begin(), area.end(), static_cast<std::uint8_t>(n));
  hl::Nonce12 nonce{};
  for (std::size_t i = 0; i < 4; ++i) nonce[i] = static_cast<std::uint8_t>(n >> (8 * i));
  nonce[11] = 0xAB;
  hl::data_port::seal_frame(frame, kFileSize, kKey, nonce, 0);
  asio::write(s, asio::buffer(frame));
  std::uint8_t ack = 0;
  asio::read(s, asio::buffer(&ack, 1));
  if (ack != 1) fail("the range was not acknowledged");
  s.close();
  const double t2 = now_s();
  auto [cstatus, cbody] = lan_request(lan_port, "POST", "/transfer/" + id + "/complete");
  if (cstatus != 200 || cbody.find(R"("success":true)") == std::string::npos)
    fail("transfer/complete was answered " + std::to_string(cstatus) + " " + cbody);
  g_init_s += t1 - t0;
  g_range_s += t2 - t1;
  g_complete_s += now_s() - t2;
}

// GET /health on a connection of its own: bare, or with the phone's token
// (the sealed heartbeat the phone sends).
double health_ms(std::uint16_t lan_port, int rounds, bool sealed = false) {
  const double t0 = now_s();
  for (int i = 0; i < rounds; ++i) {
    if (sealed) {
      if (lan_request(lan_port, "GET", "/health").first != 200) fail("the sealed GET /health failed");
      continue;
    }
    auto reply = hl::test_support::loopback_http(
        lan_port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    if (!reply || hl::test_support::http_status(*reply) != 200) fail("GET /health failed");
  }
  return (now_s() - t0) * 1000 / rounds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct ListTimes {
  double list_ms = 0;          // the quickest GET /download_info
  double health_after_ms = 0;  // the median sealed GET /health sent right after one
  double health_alone_ms = 0;  // the median sealed GET /health alone, in the same turns
  double header_after_ms = 0;  // the median data-port header sent right after one, to its first byte
  double header_alone_ms = 0;  // the same alone, in the same turns
  std::size_t reply_bytes = 0;
};

// A data-port header of a queued file: the time to the first byte of its
// range (the header's look-up of the file in the queue, and the file opened).
double header_ms(std::uint16_t data_port, const std::string& id) {
  asio::io_context io;
  const double t0 = now_s();
  tcp::socket s = data_connection(io, data_port, id, kFileSize);
  std::uint8_t first = 0;
  asio::read(s, asio::buffer(&first, 1));
  return (now_s() - t0) * 1000;
}

// GET /download_info with `count` files queued; a sealed GET /health right
// after each call (sent once the call is on its way), and alone between them.
ListTimes list_times(std::uint16_t lan_port, std::uint16_t data_port, const fs::path& dir, int count, int rounds) {
  const std::vector<std::string> ids = fill_queue(dir, count);
  ListTimes t;
  t.list_ms = 1e9;
  std::vector<double> after, alone, header_after, header_alone;
  // Each header asks for another file: a range asked for again is a retry.
  std::size_t next_file = 0;
  const auto next_id = [&] { return ids[(next_file++ * 7919) % ids.size()]; };
  for (int i = 0; i < rounds; ++i) {
    const double t0 = now_s();
    auto [status, body] = lan_request(lan_port, "GET", "/download_info");
    t.list_ms = std::min(t.list_ms, (now_s() - t0) * 1000);
    if (status != 200 || body.find(ids.back()) == std::string::npos) fail("download_info did not list the queue");
    t.reply_bytes = body.size();
    alone.push_back(health_ms(lan_port, 1, true));
    std::atomic<bool> sent = false;
    std::thread lister([&] {
      sent = true;
      (void)lan_request(lan_port, "GET", "/download_info");
    });
    while (!sent) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // the listing has reached the server
    after.push_back(health_ms(lan_port, 1, true));
    lister.join();
    header_alone.push_back(header_ms(data_port, next_id()));
    std::atomic<bool> listing = false;
    std::thread header_lister([&] {
      listing = true;
      (void)lan_request(lan_port, "GET", "/download_info");
    });
    while (!listing) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    header_after.push_back(header_ms(data_port, next_id()));
    header_lister.join();
  }
  t.health_after_ms = median(after);
  t.health_alone_ms = median(alone);
  t.header_after_ms = median(header_after);
  t.header_alone_ms = median(header_alone);
  hl::transfer_tables::clear_outgoing_for_testing();
  for (const auto& id : ids) fs::remove(dir / (id + ".bin"));
  return t;
}

// One data connection of the phone that moves nothing: the header of an
// empty range of a live upload, and the acknowledgement.
double empty_range_ms(std::uint16_t data_port, const std::string& id, int rounds) {
  asio::io_context io;
  const double t0 = now_s();
  for (int i = 0; i < rounds; ++i) {
    tcp::socket s = data_connection(io, data_port, id, 0);
    std::uint8_t ack = 0;
    asio::read(s, asio::buffer(&ack, 1));
    if (ack != 1) fail("the empty range was not acknowledged");
  }
  return (now_s() - t0) * 1000 / rounds;
}

// The disk's part of one received file, bare: a 4 KiB file created in
// `from`, written, flushed to the device and renamed into `to` under a name
// nothing holds.
double file_floor_ms(const fs::path& from, const fs::path& to, int rounds) {
  const std::string content(kFileSize, 'f');
  const double t0 = now_s();
  for (int i = 0; i < rounds; ++i) {
    const fs::path temp = from / ("floor-" + std::to_string(i) + ".part");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail("the floor's file could not be created");
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) || ::fdatasync(fd) != 0)
      fail("the floor's file could not be written");
    ::close(fd);
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, (to / ("floor-" + std::to_string(i) + ".bin")).c_str(),
                    RENAME_NOREPLACE) != 0)
      fail("the floor's file could not be renamed");
  }
  const double ms = (now_s() - t0) * 1000 / rounds;
  for (int i = 0; i < rounds; ++i) fs::remove(to / ("floor-" + std::to_string(i) + ".bin"));
  return ms;
}

// What one upload of a 4 KiB file cannot do without: two sealed requests,
// one data connection, one file put on the disk.
struct Floor {
  double sealed_request = 0, data_connection = 0, file = 0;
  double total() const { return 2 * sealed_request + data_connection + file; }
};

Floor measure_floor(std::uint16_t lan_port, std::uint16_t data_port, const std::string& empty_upload,
                    const fs::path& temp, const fs::path& receive, int rounds) {
  return Floor{health_ms(lan_port, rounds, true), empty_range_ms(data_port, empty_upload, rounds),
               file_floor_ms(temp, receive, rounds)};
}

// The backend stand-in, started as `make run` starts it (its own database).
struct Backend {
  pid_t pid = -1;
  std::string url;

  explicit Backend(const fs::path& repo) {
    const fs::path main_js = repo / "tools" / "devbackend" / "dist" / "main.js";
    if (!fs::exists(main_js)) fail(main_js.string() + " is missing: build tools/devbackend (npm run build)");
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {"node", main_js.string(), "--port", "0", "--db", ":memory:", "--quiet"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ) != 0) fail("node did not start");
    g_backend_pid = pid;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    const std::size_t at = line.find("http://");
    if (at == std::string::npos) fail("the backend stand-in said: " + line);
    url = line.substr(at);
  }
  ~Backend() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      g_backend_pid = -1;
    }
  }
};

hl::http::HttpRequest backend_call(const std::string& method, const std::string& url, const std::string& body,
                                   const std::string& bearer = "") {
  hl::http::HttpRequest r;
  r.method = method;
  r.url = url;
  r.body = body;
  r.headers = {{"apikey", "hl-dev-publishable-key"}, {"Content-Type", "application/json"}};
  if (!bearer.empty()) r.headers.push_back({"Authorization", "Bearer " + bearer});
  return r;
}

}  // namespace

int main() {
  hl::platform::keep_large_buffers_for_reuse();  // as the program does at start
  const fs::path dir = fs::temp_directory_path() / ("hl-bench-transfer-files-" + std::to_string(::getpid()));
  fs::create_directories(dir / "files");
  // The program's own folders (the queue file, the temporary files) in ours.
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  hl::set_custom_receive_dir(dir / "received");

  // The program's lines (one per request) go nowhere; the figures to the real standard output.
  const int results = ::dup(1);
  std::fflush(stdout);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, 1);
  ::close(null_fd);

  Backend backend(HL_REPO_ROOT);
  ::setenv("VITE_SUPABASE_URL", backend.url.c_str(), 1);
  ::setenv("VITE_SUPABASE_PUBLISHABLE_DEFAULT_KEY", "hl-dev-publishable-key", 1);
  auto signup = hl::http::send(backend_call("POST", backend.url + "/auth/v1/signup",
                                            R"({"email":"bench@example.com","password":"bench-password"})"));
  if (!signup || !signup->ok()) fail("sign-up at the backend stand-in failed");
  const auto session = nlohmann::json::parse(signup->body);
  const std::string access = session["access_token"].get<std::string>();
  const std::string user = session["user"]["id"].get<std::string>();

  hl::SIGNED_OUT.set(false);
  hl::AUTH_SESSION.set(hl::AuthSession{access, user});
  hl::CURRENT_SESSION.set(hl::PairingSession{.user_id = user, .user_email = "bench@example.com",
                                             .device_type = "phone", .device_name = "Bench iPhone",
                                             .phone_uuid = kPhone, .pc_uuid = kPc});
  hl::E2E_SESSION_KEY.set(kKey);
  hl::PHONE_PROVEN_ADDRESS.set("127.0.0.1");  // as the phone's authenticated requests leave it
  hl::server::register_routes(hl::transfer::routes());
  hl::server::register_routes(hl::health::routes());
  hl::server::set_raw_connection_handler(hl::server::RawPort::data, &hl::data_port::data_connection_task);
  hl::server::LanServerConfig config;
  hl::set_this_pc_uuid(kPc);
  config.bind_address = "127.0.0.1";
  config.data_port = [] {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
  }();
  auto server = hl::server::start_lan_server(config);
  if (!server) fail("LAN server did not start: " + server.error());
  const std::uint16_t lan_port = (*server)->port();
  const std::uint16_t data_port = config.data_port;
  hl::TCP_DATA_PORT.set(data_port);

  // --- the queue --------------------------------------------------------------------------
  (void)queue_cpu_per_file_ms(lan_port, data_port, dir / "files", 200);  // warm-up
  const double small = queue_cpu_per_file_ms(lan_port, data_port, dir / "files", 1'000);
  const double large = queue_cpu_per_file_ms(lan_port, data_port, dir / "files", 10'000);
  (void)worker_cycle_us_per_file(dir / "files", 1'000, 5);  // warm-up
  const double cycle_small = worker_cycle_us_per_file(dir / "files", 1'000, 40);
  const double cycle_large = worker_cycle_us_per_file(dir / "files", 10'000, 10);

  (void)list_times(lan_port, data_port, dir / "files", 1'000, 5);  // warm-up
  const ListTimes listed = list_times(lan_port, data_port, dir / "files", 10'000, 20);

  // --- many small uploads --------------------------------------------------------------------
  asio::io_context io;
  const int uploads = 1'000;
  // The empty upload whose ranges measure a bare data connection.
  const std::string empty_upload = "20000000-0000-4000-8000-000000000000";
  {
    const nlohmann::json init = {{"transfer_id", empty_upload},
                                 {"filename", "empty.bin"},
                                 {"total_size", 0},
                                 {"mimetype", "application/octet-stream"}};
    if (lan_request(lan_port, "POST", "/transfer/init", init.dump()).first != 200) fail("the empty upload failed");
  }
  const fs::path received = dir / "received";
  const fs::path temp = hl::transfer_tables::stream_temp_dir();
  fs::create_directories(received);
  (void)health_ms(lan_port, 50);
  (void)measure_floor(lan_port, data_port, empty_upload, temp, received, 50);  // warm-up
  const double health_before = health_ms(lan_port, 200);
  // The uploads and their floor in turns, so that both meet the same load of
  // the machine and its disk: ten slices of 100 uploads, each followed by 20
  // rounds of every part of the floor.
  constexpr int kSlices = 10;
  double uploads_s = 0;
  Floor floor;
  for (int slice = 0; slice < kSlices; ++slice) {
    const double t0 = now_s();
    for (int i = slice * uploads / kSlices; i < (slice + 1) * uploads / kSlices; ++i) {
      char id[40];
      std::snprintf(id, sizeof id, "10000000-0000-4000-8000-%012d", i);
      upload(io, lan_port, data_port, id, i);
    }
    uploads_s += now_s() - t0;
    const Floor part = measure_floor(lan_port, data_port, empty_upload, temp, received, 200 / kSlices);
    floor.sealed_request += part.sealed_request / kSlices;
    floor.data_connection += part.data_connection / kSlices;
    floor.file += part.file / kSlices;
  }
  const double per_upload = uploads_s * 1000 / uploads;
  const double health_after = health_ms(lan_port, 200);
  const double health = std::min(health_before, health_after);
  (void)lan_request(lan_port, "DELETE", "/transfer/" + empty_upload);
  const double drain0 = now_s();
  hl::transfer_history::flush_history(std::chrono::minutes(1));
  const double drained = now_s() - drain0;

  auto rows = hl::http::send(backend_call(
      "GET", backend.url + "/rest/v1/transfer_history?select=status&status=eq.successful", "", access));
  const std::size_t successful = rows && rows->ok() ? nlohmann::json::parse(rows->body).size() : 0;

  std::fflush(stdout);
  ::dup2(results, 1);
  ::close(results);
  char detail[160];
  std::snprintf(detail, sizeof detail, " (%.3f ms desktop CPU per file at 1,000 queued, %.3f ms at 10,000)", small, large);
  hl::bench::print_ratio("queue fetch, 10,000 / 1,000 queued", large / small, hl::bench::at_most(1.5), detail);
  std::snprintf(detail, sizeof detail, " (%.2f us of a transfer worker cycle per queued file at 1,000, %.2f at 10,000)",
                cycle_small, cycle_large);
  // Linear in the queue, less what a larger table costs the caches and the
  // sort: 2 to 3 here; one search per entry made it 7 and more.
  hl::bench::print_ratio("worker cycle per queued file, 10,000 / 1,000 queued", cycle_large / cycle_small,
                         hl::bench::at_most(4), detail);
  std::snprintf(detail, sizeof detail, " (%.2f ms for 10,000 rows, %zu bytes)", listed.list_ms, listed.reply_bytes);
  hl::bench::print_ratio("download_info per queued row, 10,000 queued", listed.list_ms * 1000 / 10'000, hl::bench::at_most(2, " us"),
                         detail);
  std::snprintf(detail, sizeof detail, " (%.2f ms right after, %.2f ms alone)", listed.health_after_ms,
                listed.health_alone_ms);
  hl::bench::print_ratio("sealed GET /health right after download_info / alone",
                         listed.health_after_ms / listed.health_alone_ms, hl::bench::at_most(1.5), detail);
  std::snprintf(detail, sizeof detail, " (%.2f ms right after, %.2f ms alone)", listed.header_after_ms,
                listed.header_alone_ms);
  // Every header looks its file up in the queue the listing copies.
  hl::bench::print_ratio("data-port header right after download_info / alone, to its first byte",
                         listed.header_after_ms / listed.header_alone_ms, hl::bench::at_most(1.5), detail);
  char upload_detail[400];
  std::snprintf(upload_detail, sizeof upload_detail,
                " (%.2f ms per file: init %.2f, range %.2f, complete %.2f; floor %.2f ms: 2 x sealed GET /health "
                "%.2f, data connection %.2f, 4 KiB create-write-fdatasync-rename %.2f; %.2f x a bare GET /health "
                "of %.2f ms)",
                per_upload, g_init_s * 1000 / uploads, g_range_s * 1000 / uploads, g_complete_s * 1000 / uploads,
                floor.total(), floor.sealed_request, floor.data_connection, floor.file, per_upload / health, health);
  hl::bench::print_ratio("1,000 x 4 KiB uploads / their floor", per_upload / floor.total(), hl::bench::at_most(1.5),
                         upload_detail);
  std::printf("history rows at the backend: %zu of %d successful, the last %.0f ms after the last reply\n", successful,
              uploads, drained * 1000);
  (*server)->stop();
  fs::remove_all(dir);
  hl::bench::print_target_summary();
  if (successful != static_cast<std::size_t>(uploads)) fail("history rows are missing");
  return 0;
}
