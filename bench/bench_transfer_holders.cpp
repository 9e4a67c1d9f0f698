// The phone's upload and download through the data port while its own
// address (a host behind the same NAT, or the phone's own stale connections)
// holds the address's every place: four slow readers of a queued download,
// reading a kilobyte every 100 ms, and four junk holders, each an upload's
// header and then a frame that trickles in a byte every 100 ms. Against
// the real LAN server and data port in-process on loopback.
//
// The phone (127.0.0.1, the address it proved) moves a file of 256 MiB
// (HL_BENCH_HOLDERS_MIB for another size) in ranges of 16 MiB, one
// connection each, as the phone tool does. Printed: the phone's upload and
// download throughput beside the holders as a ratio to the same transfer
// without them, measured in the same run (best of three each, in turns),
// with whether every range came whole.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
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

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kRange = std::uint64_t{16} << 20;
constexpr int kSlowReaders = 4;
constexpr int kJunkHolders = 4;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string header_text(const std::string& id, std::uint64_t at, std::uint64_t length) {
  const auto h = hl::bench::range_header(id, at, length);
  return std::string(h.begin(), h.end());
}

// The holders, from the phone's address, opened once and kept moving a
// little every 100 ms until they are stopped or the server closes them.
class Holders {
 public:
  explicit Holders(std::uint16_t port) {
    for (int i = 0; i < kSlowReaders + kJunkHolders; ++i) {
      const bool reader = i < kSlowReaders;
      const int fd = hl::bench::connect_from("127.0.0.1", port);
      if (fd < 0) continue;
      if (reader) {
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      }
      // A junk holder's bytes begin a frame of 2 MiB that never comes whole.
      static const std::string frame_start("\x10\x00\x20\x00", 4);
      // Each reader holds a range of its own (a newer one for the same range
      // would take it over).
      const std::uint64_t at = static_cast<std::uint64_t>(i) << 20;
      (void)hl::bench::send_all(fd, reader ? header_text("holders-download", at, 1 << 20)
                                           : header_text("holders-upload", at, 1 << 20) + frame_start);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      fds_.push_back({fd, reader});
    }
    thread_ = std::thread([this] { run(); });
    // The holders' headers have been read and their places are held.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~Holders() {
    stop_ = true;
    thread_.join();
    for (const auto& h : fds_) ::close(h.fd);
  }

 private:
  struct Held {
    int fd;
    bool reader;
  };
  void run() {
    char buf[1024];
    while (!stop_) {
      for (const auto& h : fds_) {
        if (h.reader)
          (void)::recv(h.fd, buf, sizeof buf, 0);
        else
          (void)::send(h.fd, "\x7f", 1, MSG_NOSIGNAL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::vector<Held> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool upload_range(std::uint16_t port, const std::string& id, std::uint64_t at, std::uint64_t n) {
  asio::io_context io;
  tcp::socket s = hl::bench::connect_phone(io, port);
  const auto h = hl::bench::range_header(id, at, n);
  boost::system::error_code ec;
  asio::write(s, asio::buffer(h), ec);
  std::uint8_t ack = 0;
  if (!ec && hl::bench::send_frames(s, at, n)) asio::read(s, asio::buffer(&ack, 1), ec);
  return !ec && ack == 1;
}

std::uint64_t download_range(std::uint16_t port, const std::string& id, std::uint64_t at, std::uint64_t n) {
  asio::io_context io;
  tcp::socket s = hl::bench::connect_phone(io, port);
  const auto h = hl::bench::range_header(id, at, n);
  boost::system::error_code ec;
  asio::write(s, asio::buffer(h), ec);
  return ec ? 0 : hl::bench::read_frames(s, at, false);
}

struct Moved {
  double gbps = 0;
  bool whole = false;
};

Moved upload(std::uint16_t port, const fs::path& temp, std::uint64_t size) {
  fs::remove(temp);
  {
    auto file = hl::platform::OpenFile::open_for_writing(temp, true);
    if (!file || !file->set_length_reserved(size)) {
      std::fprintf(stderr, "the upload's file could not be made\n");
      std::exit(1);
    }
  }
  hl::transfer_tables::put_incoming("phone-upload", hl::IncomingStream{temp, {}, size, "phone.bin", std::nullopt});
  const auto start = Clock::now();
  bool acked = true;
  for (std::uint64_t at = 0; at < size; at += kRange) acked = upload_range(port, "phone-upload", at, std::min(kRange, size - at)) && acked;
  const double seconds = seconds_since(start);
  auto entry = hl::transfer_tables::find_incoming("phone-upload");
  return {static_cast<double>(size) / seconds / 1e9,
          acked && entry && hl::transfer_tables::covers_exactly(entry->received_ranges, size)};
}

Moved download(std::uint16_t port, const std::string& id, std::uint64_t size) {
  const auto start = Clock::now();
  std::uint64_t got = 0;
  for (std::uint64_t at = 0; at < size; at += kRange) got += download_range(port, id, at, std::min(kRange, size - at));
  return {static_cast<double>(size) / seconds_since(start) / 1e9, got == size};
}

struct Best {
  Moved best{0, true};
  void add(const Moved& m) {
    best.gbps = std::max(best.gbps, m.gbps);
    best.whole = best.whole && m.whole;
  }
};

void queue(const std::string& id, const fs::path& file, std::uint64_t size) {
  hl::PendingDownload d;
  d.transfer_id = id;
  d.file_path = file;
  d.total_size = size;
  hl::transfer_tables::enqueue(d);
}

void write_file(const fs::path& path, std::uint64_t mib) {
  std::ofstream out(path, std::ios::binary);
  const std::vector<char> block(1 << 20, 'd');
  for (std::uint64_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  out.close();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fdatasync(fd);
    ::close(fd);
  }
}

}  // namespace

int main() {
  hl::platform::keep_large_buffers_for_reuse();  // as the program does at start
  const std::uint64_t mib = hl::bench::mib_to_move("HL_BENCH_HOLDERS_MIB", 256);
  const std::uint64_t size = mib << 20;
  const fs::path dir = hl::bench::run_folder("hl-bench-holders");
  const std::uint16_t port = hl::bench::free_port();
  auto server = hl::bench::start_data_port(port, dir / "frame-nonces.bin");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const fs::path outgoing = dir / "phone-download.bin";
  const fs::path held = dir / "holders-download.bin";
  write_file(outgoing, mib);
  write_file(held, 64);
  queue("phone-download", outgoing, size);
  queue("holders-download", held, std::uint64_t{64} << 20);
  const fs::path holders_temp = dir / "holders-upload.bin";
  {
    auto file = hl::platform::OpenFile::open_for_writing(holders_temp, true);
    if (file) (void)file->set_length_reserved(16 << 20);
  }
  hl::transfer_tables::put_incoming("holders-upload",
                             hl::IncomingStream{holders_temp, {}, 16 << 20, "holders.bin", std::nullopt});

  const fs::path temp = dir / "phone-upload.bin";
  (void)upload(port, temp, std::min<std::uint64_t>(size, 16 << 20));  // warm
  Best up_calm, up_held, down_calm, down_held;
  for (int i = 0; i < 3; ++i) {
    up_calm.add(upload(port, temp, size));
    down_calm.add(download(port, "phone-download", size));
    Holders holders(port);
    up_held.add(upload(port, temp, size));
    down_held.add(download(port, "phone-download", size));
  }
  const std::string what = std::to_string(mib) + " MiB ";
  const std::string beside = " beside 4 slow readers and 4 junk holders from the phone's address / none";
  const auto line = [&](const std::string& name, const Best& calm, const Best& with) {
    const bool ok = calm.best.whole && with.best.whole;
    char detail[160];
    std::snprintf(detail, sizeof detail, " (%.2f GB/s against %.2f GB/s; %s)", with.best.gbps, calm.best.gbps,
                  ok ? "every range whole" : "A RANGE WAS CUT OFF");
    hl::bench::print_ratio(what + name + beside, ok ? with.best.gbps / calm.best.gbps : -1, hl::bench::at_least(0.8),
                           detail);
  };
  line("upload", up_calm, up_held);
  line("download", down_calm, down_held);
  server->stop();
  fs::remove_all(dir);
  hl::bench::print_target_summary();
  return 0;
}
