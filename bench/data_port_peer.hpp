#pragma once

// The phone's side of the data port for the benchmarks that run it against
// the real LAN server in-process on loopback: the server with its data
// listener, and the frames both ways.

#include <algorithm>
#include <boost/asio.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/app_state.hpp"
#include "core/crypto.hpp"
#include "transfer/data_port/connection.hpp"
#include "pairing_session/frame_nonces.hpp"
#include "platform/file_io.hpp"
#include "transfer/data_port/wire.hpp"
#include "lib/globals.hpp"
#include "pairing_session/phone_presence.hpp"
#include "server/lan_auth.hpp"
#include "server/lan_server.hpp"
#include "server/raw_connection.hpp"

namespace hl::bench {

namespace asio = boost::asio;
using asio::ip::tcp;

inline const Key32 kDataPortKey = [] {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 11 + 5);
  return k;
}();

// The MiB a run moves: `variable` of the environment, else `fallback`.
// The upload's file as POST /transfer/init leaves it: sized and reserved.
inline void make_upload_file(const std::filesystem::path& temp, std::uint64_t size) {
  std::filesystem::remove(temp);
  auto file = hl::platform::OpenFile::open_for_writing(temp, true);
  if (!file || !file->set_length_reserved(size)) {
    std::fprintf(stderr, "the upload's file could not be made\n");
    std::exit(1);
  }
}

inline std::uint64_t mib_to_move(const char* variable, std::uint64_t fallback) {
  const char* text = std::getenv(variable);
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}

// A folder of the run's own below the temporary folder, made now.
inline std::filesystem::path run_folder(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// The LAN server with its data listener on `data_port`, the phone paired
// and its address (127.0.0.1) proven; the frames' nonces remembered in
// `nonce_file` (a run's own folder, not the user's: each run counts its
// nonces from 1 again). Exits when it does not start.
inline std::unique_ptr<server::LanServer> start_data_port(std::uint16_t data_port,
                                                          const std::filesystem::path& nonce_file) {
  pairing_session::read_frame_nonces_at_start(nonce_file);
  E2E_SESSION_KEY.set(kDataPortKey);
  PHONE_PROVEN_ADDRESS.set("127.0.0.1");  // as the phone's authenticated requests leave it
  server::set_raw_connection_handler(server::RawPort::data, &data_port::data_connection_task);
  server::LanServerConfig config;
  hl::set_this_pc_uuid("BENCH-PC");
  config.bind_address = "127.0.0.1";
  config.data_port = data_port;
  auto started = server::start_lan_server(config);
  if (!started) {
    std::fprintf(stderr, "LAN server did not start: %s\n", started.error().c_str());
    std::exit(1);
  }
  return std::move(*started);
}

inline tcp::socket connect_phone(asio::io_context& io, std::uint16_t port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  s.set_option(tcp::no_delay(true));
  return s;
}

inline std::array<std::uint8_t, data_port::kTransferHeaderSize> range_header(const std::string& id, std::uint64_t at,
                                                                            std::uint64_t length) {
  return data_port::encode_transfer_header({id, transfer_tables::ByteOffset{at}, transfer_tables::ByteLength{length}});
}

// How the phone's side hands a frame to its socket and takes one from it.
// asio::write and asio::read move 64 KiB a call (their default completion
// condition); on loopback that alone holds a stream to some 1.3 GB/s, below
// what the data port takes, so the phone stays the slower side as a phone
// on Wi-Fi is. `whole` hands the socket the whole frame at each call, as
// fast as loopback goes: for a figure that must show the PC's own cost.
enum class Pieces { asio_default, whole };

inline void write_frame(tcp::socket& s, std::span<const std::uint8_t> bytes, Pieces pieces,
                        boost::system::error_code& ec) {
  if (pieces == Pieces::asio_default) {
    asio::write(s, asio::buffer(bytes.data(), bytes.size()), ec);
    return;
  }
  while (!bytes.empty() && !ec) bytes = bytes.subspan(s.write_some(asio::buffer(bytes.data(), bytes.size()), ec));
}

inline void read_frame(tcp::socket& s, std::span<std::uint8_t> bytes, Pieces pieces, boost::system::error_code& ec) {
  if (pieces == Pieces::asio_default) {
    asio::read(s, asio::buffer(bytes.data(), bytes.size()), ec);
    return;
  }
  while (!bytes.empty() && !ec) bytes = bytes.subspan(s.read_some(asio::buffer(bytes.data(), bytes.size()), ec));
}

// The phone's frames of [at, at + length), each chunk sealed at its offset
// with a nonce of its own (the PC refuses one it has seen); false when the
// connection failed.
inline bool send_frames(tcp::socket& s, std::uint64_t at, std::uint64_t length,
                        Pieces pieces = Pieces::asio_default) {
  std::vector<std::uint8_t> frame;
  static std::uint64_t frames_sealed = 0;
  Nonce12 nonce{};
  boost::system::error_code ec;
  for (std::uint64_t sent = 0; sent < length && !ec;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data_port::kMaxSentChunk, length - sent));
    auto area = data_port::chunk_area(frame, n);
    for (std::size_t i = 0; i < n; i += 4096) area[i] = static_cast<std::uint8_t>(at + sent + i);
    const std::uint64_t count = ++frames_sealed;
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(count >> (8 * i));
    data_port::seal_frame(frame, n, kDataPortKey, nonce, at + sent);
    write_frame(s, frame, pieces, ec);
    sent += n;
  }
  return !ec;
}

// The PC's frames until it closes, from offset `at` (each opened when
// `open`): the file bytes they carried. `first` runs once the first frame
// has begun to come.
inline std::uint64_t read_frames(tcp::socket& s, std::uint64_t at, bool open,
                                 const std::function<void()>& first = {}, Pieces pieces = Pieces::asio_default) {
  const std::uint64_t from = at;
  std::vector<std::uint8_t> body;
  boost::system::error_code ec;
  while (true) {
    std::uint8_t head[4];
    asio::read(s, asio::buffer(head), ec);
    if (ec) break;
    if (first && at == from) first();
    const std::uint32_t ct = head[0] | head[1] << 8 | head[2] << 16 | static_cast<std::uint32_t>(head[3]) << 24;
    body.resize(12 + ct);
    read_frame(s, body, pieces, ec);
    if (ec) break;
    Nonce12 nonce{};
    std::copy_n(body.begin(), 12, nonce.begin());
    auto sealed = std::span(body).subspan(12);
    if (open &&
        !gcm_open_into(kDataPortKey, nonce, data_port::chunk_aad(at), sealed, sealed.first(ct - data_port::kTagSize))) {
      std::fprintf(stderr, "a frame did not open\n");
      std::exit(1);
    }
    at += ct - data_port::kTagSize;
  }
  return at - from;
}

}  // namespace hl::bench
