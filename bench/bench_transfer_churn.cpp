// The phone's upload and download through the data port while a host behind
// the phone's own address (one NAT, one guest network) churns connections
// that carry the phone's headers, against the real LAN server and data port
// in-process on loopback.
//
// The phone (127.0.0.1, the address it proved) moves a file of 256 MiB
// (HL_BENCH_CHURN_MIB for another size) in ranges of 16 MiB, one connection
// each, as the phone tool does. The other host, from the same address, opens
// 1,000 connections a second, each sending the 52-byte header of the range
// the phone is moving (seen on the network as the range goes: an upload's
// once the phone has sent it, a download's once its frames come) and then
// nothing, and keeps each open until the server closes it. Printed: the phone's upload
// and download throughput beside the churn as a ratio to the same transfer
// without it, measured in the same run (best of three each), with whether
// every range came whole and the download's served count is at least the
// file's size (it counts every byte sent, a range sent again included).
//
// A copy of the header can cut the phone's range: a download's newest
// request takes its range over at once, and an upload connection that has
// not yet proven itself gives way to a newer one of its address. The phone
// then does what the phone tool does with a range the PC did not take: an
// upload range without its acknowledgement is sent again whole (the PC
// writes nothing for the bytes it holds already), and a download that came
// short is asked again, for the rest. It keeps trying until the range is
// whole, and gives a range up once its tries have moved none of it for the
// tool's time-out of a try. The retries are printed with each line; "every
// range whole" is judged on the end result: the upload's file holds every
// byte and nothing else, the download's bytes came once each, in order,
// every frame opened, and the served count is at least the file's size.
//
// The runs with and without churn take turns, so that whatever drifts over
// the process's life (the page cache, the disk still writing an upload's
// bytes) weighs on both alike; the download reads a file of its own, written
// to disk before the first download, not the upload's file while the disk is
// still writing it.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data_port_peer.hpp"
#include "lib/globals.hpp"
#include "loopback_client.hpp"
#include "platform/file_io.hpp"
#include "platform/system.hpp"
#include "targets.hpp"
#include "transfer/transfer_tables/incoming.hpp"
#include "transfer/transfer_tables/outgoing.hpp"
#include "transfer/transfer_tables/testing/tables.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kRange = std::uint64_t{16} << 20;
// Connections the other host keeps open at most; beyond, it closes its oldest.
constexpr std::size_t kChurnOpenCap = 256;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The header of the range the phone is moving, as the other host sees it.
class SeenHeader {
 public:
  void set(std::span<const std::uint8_t> h) {
    std::lock_guard lock(mutex_);
    header_ = std::string(h.begin(), h.end());
  }
  std::string get() {
    std::lock_guard lock(mutex_);
    return header_;
  }

 private:
  std::mutex mutex_;  // guards header_
  std::string header_;
};

// Connections from the phone's address at a fixed rate, each with the seen
// header and nothing after it, kept until the server closes them.
class HeaderChurn {
 public:
  HeaderChurn(std::uint16_t port, int rate, SeenHeader& seen) : port_(port), rate_(rate), seen_(seen) {
    thread_ = std::thread([this] { run(); });
  }
  ~HeaderChurn() {
    stop_ = true;
    thread_.join();
    for (int fd : open_) ::close(fd);
  }
  double achieved() const { return static_cast<double>(opened_) / std::max(seconds_since(start_), 1e-3); }

 private:
  void run() {
    std::uint64_t n = 0;
    while (!stop_) {
      const double due = seconds_since(start_) * rate_;
      while (static_cast<double>(n) < due && !stop_) {
        ++n;
        const std::string header = seen_.get();
        if (header.empty()) continue;
        const int fd = hl::bench::connect_from("127.0.0.1", port_);
        if (fd < 0) continue;
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        (void)hl::bench::send_all(fd, header);
        open_.push_back(fd);
        ++opened_;
        if (open_.size() > kChurnOpenCap) {
          ::close(open_.front());
          open_.pop_front();
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }

  const std::uint16_t port_;
  const int rate_;
  SeenHeader& seen_;
  const Clock::time_point start_ = Clock::now();
  std::deque<int> open_;  // this thread's alone
  std::atomic<bool> stop_{false};
  std::uint64_t opened_ = 0;
  std::thread thread_;
};

// The phone's retries, and when it gives a range up: once its tries have
// moved none of it for the phone tool's time-out of a try (30 s), as the
// tool gives up a try that moves nothing for that long.
class Tries {
 public:
  static constexpr std::chrono::seconds kGiveUpAfter{30};
  // A range begins.
  void begin() { moved_at_ = Clock::now(); }
  // Whether to try the range again after a try that moved `moved` bytes of it.
  bool again(std::uint64_t moved) {
    if (moved > 0) moved_at_ = Clock::now();
    if (Clock::now() - moved_at_ > kGiveUpAfter) return false;
    ++retries_;
    return true;
  }
  int retries() const { return retries_; }

 private:
  Clock::time_point moved_at_ = Clock::now();
  int retries_ = 0;
};

// One try of a range on a connection of its own from the phone, its header
// seen by the other host: for an upload the phone's frames and the PC's
// acknowledgement (true when it came), for a download the file bytes that
// came, each frame opened at its offset.
bool upload_try(std::uint16_t port, const std::string& id, std::uint64_t at, std::uint64_t n, SeenHeader& seen) {
  asio::io_context io;
  tcp::socket s = hl::bench::connect_phone(io, port);
  const auto h = hl::bench::range_header(id, at, n);
  boost::system::error_code ec;
  asio::write(s, asio::buffer(h), ec);
  seen.set(h);
  std::uint8_t ack = 0;
  if (!ec && hl::bench::send_frames(s, at, n)) asio::read(s, asio::buffer(&ack, 1), ec);
  return !ec && ack == 1;
}

std::uint64_t download_try(std::uint16_t port, const std::string& id, std::uint64_t at, std::uint64_t n,
                           SeenHeader& seen) {
  asio::io_context io;
  tcp::socket s = hl::bench::connect_phone(io, port);
  const auto h = hl::bench::range_header(id, at, n);
  boost::system::error_code ec;
  asio::write(s, asio::buffer(h), ec);
  // The other host sends the header again once it has seen the range going.
  return ec ? 0 : hl::bench::read_frames(s, at, true, [&] { seen.set(h); });
}

std::uint64_t received_bytes(const std::string& id) {
  auto entry = hl::transfer_tables::find_incoming(id);
  return entry ? hl::transfer_tables::received_byte_count(entry->received_ranges) : 0;
}

// One range, tried until it is acknowledged or given up; true when it was
// acknowledged.
bool upload_range(std::uint16_t port, const std::string& id, std::uint64_t at, std::uint64_t n, SeenHeader& seen,
                  Tries& tries) {
  tries.begin();
  while (true) {
    const std::uint64_t before = received_bytes(id);
    if (upload_try(port, id, at, n, seen)) return true;
    if (std::getenv("HL_BENCH_DETAIL"))
      std::fprintf(stderr, "upload range at %llu not acknowledged\n", static_cast<unsigned long long>(at));
    if (!tries.again(received_bytes(id) - before)) return false;
  }
}

// One range, its rest asked for until all of it came or it is given up: the
// bytes that came.
std::uint64_t download_range(std::uint16_t port, const std::string& id, std::uint64_t at, std::uint64_t n,
                             SeenHeader& seen, Tries& tries) {
  std::uint64_t got = 0;
  tries.begin();
  while (got < n) {
    const std::uint64_t came = download_try(port, id, at + got, n - got, seen);
    got += came;
    if (got == n) break;
    if (std::getenv("HL_BENCH_DETAIL"))
      std::fprintf(stderr, "download range at %llu: a try from %llu gave %llu bytes\n", static_cast<unsigned long long>(at),
                   static_cast<unsigned long long>(at + got - came), static_cast<unsigned long long>(came));
    if (!tries.again(came)) break;
  }
  return got;
}

struct Moved {
  double gbps = 0;
  bool whole = false;
  int retries = 0;
};

Moved upload(std::uint16_t port, const fs::path& temp, std::uint64_t size, SeenHeader& seen) {
  fs::remove(temp);
  {
    auto file = hl::platform::OpenFile::open_for_writing(temp, true);
    if (!file || !file->set_length_reserved(size)) {
      std::fprintf(stderr, "the upload's file could not be made\n");
      std::exit(1);
    }
  }
  hl::transfer_tables::clear_incoming_for_testing();
  hl::transfer_tables::put_incoming("churn-upload", hl::IncomingStream{temp, {}, size, "churn.bin", std::nullopt});
  const auto start = Clock::now();
  bool acked = true;
  Tries tries;
  for (std::uint64_t at = 0; at < size && acked; at += kRange)
    acked = upload_range(port, "churn-upload", at, std::min(kRange, size - at), seen, tries);
  const double seconds = seconds_since(start);
  auto entry = hl::transfer_tables::find_incoming("churn-upload");
  return {static_cast<double>(size) / seconds / 1e9,
          acked && entry && hl::transfer_tables::covers_exactly(entry->received_ranges, size), tries.retries()};
}

Moved download(std::uint16_t port, const fs::path& file, std::uint64_t size, SeenHeader& seen) {
  // Each run queues the file anew, under an id of its own as the program
  // gives each queued file: a header seen in an earlier run names no range
  // of this one.
  static int runs = 0;
  const std::string id = "churn-download-" + std::to_string(++runs);
  hl::transfer_tables::clear_outgoing_for_testing();
  hl::PendingDownload d;
  d.transfer_id = id;
  d.file_path = file;
  d.total_size = size;
  hl::transfer_tables::enqueue(d);
  const auto start = Clock::now();
  std::uint64_t got = 0;
  Tries tries;
  // Each range follows on from the bytes before it: the bytes came once
  // each, in file order, when they add up to the file.
  for (std::uint64_t at = 0; at < size; at += kRange) {
    const std::uint64_t n = std::min(kRange, size - at);
    const std::uint64_t came = download_range(port, id, at, n, seen, tries);
    got += came;
    if (came != n) break;
  }
  const double seconds = seconds_since(start);
  const auto served = hl::OUTGOING_PROGRESS.get();
  const auto it = served.find(id);
  // Served counts every byte sent, to copies of the header too: at least the file.
  return {static_cast<double>(size) / seconds / 1e9, got == size && it != served.end() && it->second >= size,
          tries.retries()};
}

// The best throughput of several runs, and whether every run came whole.
// The retries are summed over the runs.
struct Best {
  Moved best{0, true, 0};
  void add(const Moved& m) {
    best.gbps = std::max(best.gbps, m.gbps);
    best.whole = best.whole && m.whole;
    best.retries += m.retries;
  }
};

// The runs of one transfer without churn and beside it, in turns.
struct CalmAndChurn {
  Best calm, churn;
  double achieved = 0;  // the churn's connections a second, over its runs
};

CalmAndChurn in_turns(int n, std::uint16_t port, int rate, SeenHeader& seen, const std::function<Moved()>& run) {
  CalmAndChurn r;
  double achieved = 0;
  for (int i = 0; i < n; ++i) {
    r.calm.add(run());
    HeaderChurn churn(port, rate, seen);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the address's places fill
    r.churn.add(run());
    achieved += churn.achieved();
  }
  r.achieved = achieved / n;
  return r;
}

// The file's bytes on the disk, so that no write of them is still going on
// while it is read.
void settle(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fdatasync(fd);
    ::close(fd);
  }
}

}  // namespace

int main() {
  hl::platform::keep_large_buffers_for_reuse();  // as the program does at start
  const std::uint64_t mib = hl::bench::mib_to_move("HL_BENCH_CHURN_MIB", 256);
  const std::uint64_t size = mib << 20;
  const fs::path dir = hl::bench::run_folder("hl-bench-churn");
  const fs::path temp = dir / "churn-upload__churn.bin";
  const std::uint16_t port = hl::bench::free_port();
  auto server = hl::bench::start_data_port(port, dir / "frame-nonces.bin");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  SeenHeader seen;
  (void)upload(port, temp, std::min<std::uint64_t>(size, 64 << 20), seen);  // warm
  const fs::path outgoing = dir / "churn-download.bin";
  {
    std::ofstream out(outgoing, std::ios::binary);
    const std::vector<char> block(1 << 20, 'd');
    for (std::uint64_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const std::string what = std::to_string(mib) + " MiB ";
  for (const int rate : {20, 1000}) {
    const CalmAndChurn up = in_turns(3, port, rate, seen, [&] { return upload(port, temp, size, seen); });
    settle(temp);
    settle(outgoing);
    const CalmAndChurn down = in_turns(3, port, rate, seen, [&] { return download(port, outgoing, size, seen); });
    std::printf("header churn from the phone's address: %.0f connections/s\n", (up.achieved + down.achieved) / 2);
    const std::string churn = std::to_string(rate) + "/s header churn from the phone's address / none";
    const auto line = [&](const std::string& name, const CalmAndChurn& r, const char* whole, const char* cut) {
      const bool ok = r.churn.best.whole && r.calm.best.whole;
      char detail[256];
      std::snprintf(detail, sizeof detail, " (%.2f GB/s against %.2f GB/s; %s; retries over 3 runs: %d beside, %d without)",
                    r.churn.best.gbps, r.calm.best.gbps, ok ? whole : cut, r.churn.best.retries, r.calm.best.retries);
      hl::bench::print_ratio(what + name + " beside " + churn, ok ? r.churn.best.gbps / r.calm.best.gbps : -1,
                             hl::bench::at_least(0.8), detail);
    };
    line("upload", up, "every range whole", "A RANGE WAS CUT OFF");
    line("download", down, "every range whole, served counted", "NOT WHOLE OR SERVED SHORT");
  }
  server->stop();
  fs::remove_all(dir);
  hl::bench::print_target_summary();
  return 0;
}
