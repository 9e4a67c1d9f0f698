// File transfer through the TCP data port, in one run: an upload and a
// download of 1 GiB (HL_BENCH_TRANSFER_MIB to choose another size) over
// loopback through the real LAN server's data listener and the data port's
// handler, each beside its reference measured in the same run:
// - the upload, from the header until its file is on the disk (acknowledged,
//   then fdatasync as completion does), against `cp` of a file of the same
//   size on the same disk followed by `sync` of the copy, the two taken in
//   turns;
// - the download, from the header until the last frame has arrived, against
//   a plain TCP sender writing whole frames of the same sizes that it sealed
//   once beforehand, the two taken in turns. In both the phone's side reads
//   whole frames and does not open them (a separate run checks that every
//   served frame opens).
// The phone's side is played by this process; in the upload and its floor
// it hands the socket whole frames (Pieces::whole), since in asio's 64 KiB
// pieces the phone alone, sealing and sending without any file, took longer
// than cp + sync and the ratio showed the phone's loopback writes, not the
// PC's cost. Each figure is the best of three runs; printed as ratios with their targets, then the peak resident
// memory against the idle figure.
// Then, once the uploads have ended and the transfer worker has had an idle
// cycle, the resident memory against the idle figure before them (target at
// most 1.1: a transfer's freed buffers go back). That figure is taken after a
// small upload and an idle cycle, so that both hold the code a transfer runs
// (the cipher's, some 2 MiB of library pages that stay mapped once used) and
// differ only in what the transfers left.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "data_port_peer.hpp"
#include "transfer/data_port/wire.hpp"
#include "platform/file_io.hpp"
#include "lib/globals.hpp"
#include "server/lan_server.hpp"
#include "server/raw_connection.hpp"
#include "transfer/transfer_tables/incoming.hpp"
#include "transfer/transfer_tables/outgoing.hpp"
#include "transfer/transfer_tables/testing/tables.hpp"
#include "platform/system.hpp"
#include "targets.hpp"
#include "transfer/transfer_worker/worker.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using hl::data_port::kMaxSentChunk;
using hl::data_port::kTagSize;
namespace fs = std::filesystem;

using hl::bench::kDataPortKey;
using hl::bench::read_frames;

std::size_t rss_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stoul(line.substr(line.find(':') + 1));
  return 0;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The plain sender's frames, sealed beforehand: more than the processor's
// caches hold, so that it sends from memory as the PC sends what it sealed
// from the page cache, not the same hot 2 MiB again and again.
constexpr std::size_t kPlainFrames = 32;

// The plain TCP sender: frames of the PC's sizes, sealed once beforehand,
// written one after another; GB/s of file content at the phone's side.
double plain_sender(std::uint64_t size) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  std::vector<std::vector<std::uint8_t>> frames(kPlainFrames);
  for (auto& frame : frames) {
    (void)hl::data_port::chunk_area(frame, kMaxSentChunk);
    hl::data_port::seal_frame(frame, kMaxSentChunk, kDataPortKey, hl::Nonce12{}, 0);
  }
  std::thread pc([&] {
    tcp::socket s = acceptor.accept();
    s.set_option(tcp::no_delay(true));
    boost::system::error_code ec;
    std::size_t next = 0;
    for (std::uint64_t at = 0; at < size && !ec; at += kMaxSentChunk, next = (next + 1) % frames.size())
      hl::bench::write_frame(s, frames[next], hl::bench::Pieces::whole, ec);
  });
  tcp::socket phone(io);
  phone.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  phone.set_option(tcp::no_delay(true));
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t got = read_frames(phone, 0, false, {}, hl::bench::Pieces::whole);
  const double gbps = static_cast<double>(got) / seconds_since(start) / 1e9;
  pc.join();
  return gbps;
}

// The upload's floor: the phone's frames sealed, sent over one TCP
// connection and opened, no file; seconds.
double seal_send_open(std::uint64_t size) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  std::thread pc([&] {
    tcp::socket s = acceptor.accept();
    s.set_option(tcp::no_delay(true));
    (void)read_frames(s, 0, true, {}, hl::bench::Pieces::whole);
  });
  tcp::socket phone(io);
  phone.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  phone.set_option(tcp::no_delay(true));
  const auto start = std::chrono::steady_clock::now();
  (void)hl::bench::send_frames(phone, 0, size, hl::bench::Pieces::whole);
  phone.shutdown(tcp::socket::shutdown_send);
  pc.join();
  return seconds_since(start);
}


// Seconds from the header until the upload is acknowledged and synced.
double upload(std::uint16_t port, const fs::path& temp, std::uint64_t size) {
  hl::bench::make_upload_file(temp, size);
  hl::transfer_tables::clear_incoming_for_testing();
  hl::transfer_tables::put_incoming("bench-upload", hl::IncomingStream{temp, {}, size, "bench.bin", std::nullopt});
  asio::io_context io;
  tcp::socket s = hl::bench::connect_phone(io, port);
  const auto start = std::chrono::steady_clock::now();
  asio::write(s, asio::buffer(hl::bench::range_header("bench-upload", 0, size)));
  (void)hl::bench::send_frames(s, 0, size, hl::bench::Pieces::whole);
  std::uint8_t ack = 0;
  asio::read(s, asio::buffer(&ack, 1));
  const double acked = seconds_since(start);
  auto file = hl::platform::OpenFile::open_for_writing(temp, false);
  if (!file || !file->sync()) {
    std::fprintf(stderr, "the upload could not be synced\n");
    std::exit(1);
  }
  const double seconds = seconds_since(start);
  // HL_BENCH_DETAIL=1: where the time of each run went.
  if (std::getenv("HL_BENCH_DETAIL")) std::fprintf(stderr, "upload: acknowledged after %.2f s, synced after %.2f s\n", acked, seconds);
  auto entry = hl::transfer_tables::find_incoming("bench-upload");
  if (ack != 1 || !entry || !hl::transfer_tables::covers_exactly(entry->received_ranges, size)) {
    std::fprintf(stderr, "the upload did not arrive whole\n");
    std::exit(1);
  }
  return seconds;
}

// Seconds of `cp` of the source to a new file beside the upload's, and `sync` of the copy.
double cp_and_sync(const fs::path& source, const fs::path& copy) {
  fs::remove(copy);
  const std::string command = "cp '" + source.string() + "' '" + copy.string() + "' && sync '" + copy.string() + "'";
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "%s failed\n", command.c_str());
    std::exit(1);
  }
  const double seconds = seconds_since(start);
  fs::remove(copy);
  return seconds;
}

// GB/s of a download of the whole file; every frame opened when `open`.
double download(std::uint16_t port, const fs::path& file, std::uint64_t size, bool open) {
  hl::transfer_tables::clear_outgoing_for_testing();
  hl::PendingDownload d;
  d.transfer_id = "bench-download";
  d.file_path = file;
  d.total_size = size;
  hl::transfer_tables::enqueue(d);
  asio::io_context io;
  tcp::socket s = hl::bench::connect_phone(io, port);
  const auto start = std::chrono::steady_clock::now();
  asio::write(s, asio::buffer(hl::bench::range_header("bench-download", 0, size)));
  const std::uint64_t got = read_frames(s, 0, open, {}, hl::bench::Pieces::whole);
  const double gbps = static_cast<double>(size) / seconds_since(start) / 1e9;
  if (got != size) {
    std::fprintf(stderr, "the download gave %llu of %llu bytes\n", static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(size));
    std::exit(1);
  }
  return gbps;
}

double least_of(int n, const std::function<double()>& run) {
  double least = run();
  for (int i = 1; i < n; ++i) least = std::min(least, run());
  return least;
}

}  // namespace

int main() {
  hl::platform::keep_large_buffers_for_reuse();  // as the program does at start
  const std::uint64_t mib = hl::bench::mib_to_move("HL_BENCH_TRANSFER_MIB", 1024);
  const std::uint64_t size = mib << 20;
  const fs::path dir = hl::bench::run_folder("hl-bench-transfer");
  const fs::path temp = dir / "bench-upload__bench.bin";
  // The reference's source: a file of the upload's size, in the page cache
  // as the phone's bytes are in its memory.
  const fs::path source = dir / "cp-source.bin";
  {
    std::ofstream out(source, std::ios::binary);
    std::vector<char> block(kMaxSentChunk);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + (i >> 12));
    for (std::uint64_t at = 0; at < size; at += block.size())
      out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - at)));
  }

  const std::uint16_t data_port = hl::bench::free_port();
  auto server = hl::bench::start_data_port(data_port, dir / "frame-nonces.bin");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::size_t idle_kib = rss_kib("VmRSS:");

  // The transfer worker's cycle in which nothing moved, once the program is idle.
  const auto idle_cycle = [] {
    hl::transfer_tables::clear_incoming_for_testing();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    hl::transfer_worker::WorkerDeps deps = hl::transfer_worker::default_worker_deps();
    deps.save_queue = []() -> std::expected<void, std::string> { return {}; };
    const auto signed_in = hl::AUTH_SESSION.exchange(std::nullopt);  // nobody signed in: no backend step
    hl::transfer_worker::TransferWorker worker(deps);
    worker.start();
    worker.cycle();
    hl::AUTH_SESSION.set(signed_in);
  };
  (void)upload(data_port, temp, std::min<std::uint64_t>(size, 64 << 20));
  idle_cycle();
  const std::size_t warm_kib = rss_kib("VmRSS:");
  // The upload and cp + sync taken in turns, so that a busy moment of the
  // machine (its disk shared with others) falls on both alike; the best of each.
  double up_s = 0, cp_s = 0;
  for (int i = 0; i < 3; ++i) {
    const double u = upload(data_port, temp, size);
    const double c = cp_and_sync(source, dir / "cp-copy.bin");
    up_s = i == 0 ? u : std::min(up_s, u);
    cp_s = i == 0 ? c : std::min(cp_s, c);
  }
  hl::transfer_tables::clear_incoming_for_testing();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::size_t left_kib = rss_kib("VmRSS:");
  idle_cycle();
  const std::size_t after_kib = rss_kib("VmRSS:");
  const double floor_s = least_of(3, [&] { return seal_send_open(size); });
  fs::remove(source);
  // The download reads what the last upload left on the disk.
  (void)download(data_port, temp, size, true);  // every frame opens
  // The download and its floor taken in turns, so that a busy moment of the
  // machine falls on both alike; the best of each.
  double down = 0, plain = 0;
  std::vector<double> turn_ratios;
  for (int i = 0; i < 5; ++i) {
    const double d = download(data_port, temp, size, false);
    const double p = plain_sender(size);
    down = std::max(down, d);
    plain = std::max(plain, p);
    turn_ratios.push_back(d / p);
  }
  // The median of the turns' own ratios beside the best figures: on a busy
  // machine the two tell together whether a line can be trusted.
  std::sort(turn_ratios.begin(), turn_ratios.end());
  const double median_turn = turn_ratios[turn_ratios.size() / 2];
  const std::size_t peak_kib = rss_kib("VmHWM:");

  const std::string mib_text_shown = std::to_string(mib) + " MiB";
  char detail[200];
  // Without a file the phone's sealing and the PC's opening alone take this
  // long: where the upload's ratio cannot go below.
  std::snprintf(detail, sizeof detail, " (%.2f s against %.2f s; without a file %.2f)", up_s, cp_s, floor_s / cp_s);
  hl::bench::print_ratio(mib_text_shown + " upload on disk, synced / cp + sync", up_s / cp_s, hl::bench::at_most(1.15), detail);
  std::snprintf(detail, sizeof detail, " (%.2f GB/s against %.2f GB/s, best of 5 turns; the turns' median %.2f)",
                down, plain, median_turn);
  hl::bench::print_ratio(mib_text_shown + " download / plain TCP sender of the same frames", down / plain,
                         hl::bench::at_least(0.9), detail);
  std::printf("resident memory: idle %.1f MiB, peak %.1f MiB (+%.1f MiB for the phone's and the PC's frames; 2 MiB chunks)\n",
              static_cast<double>(idle_kib) / 1024, static_cast<double>(peak_kib) / 1024,
              static_cast<double>(peak_kib - idle_kib) / 1024);
  std::snprintf(detail, sizeof detail,
                " (idle %.1f MiB before 3 x %llu MiB uploads, %.1f MiB once they ended, %.1f MiB after an idle cycle)",
                static_cast<double>(warm_kib) / 1024, static_cast<unsigned long long>(mib),
                static_cast<double>(left_kib) / 1024, static_cast<double>(after_kib) / 1024);
  hl::bench::print_ratio("resident memory idle after the uploads / before",
                         static_cast<double>(after_kib) / static_cast<double>(warm_kib), hl::bench::at_most(1.1), detail);
  server->stop();
  fs::remove_all(dir);
  hl::bench::print_target_summary();
  return 0;
}
