#include "transfer/data_port/connection.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/crypto.hpp"
#include "core/line_tally.hpp"
#include "transfer/data_port/frame_guard.hpp"
#include "transfer/data_port/wire.hpp"
#include "lib/globals.hpp"
#include "pairing_session/frame_nonces.hpp"
#include "pairing_session/phone_presence.hpp"
#include "platform/file_io.hpp"
#include "platform/testing/file_faults.hpp"
#include "server/lan_auth.hpp"
#include "server/lan_server.hpp"
#include "server/testing/test_socket.hpp"
#include "transfer/transfer_tables/incoming.hpp"
#include "transfer/transfer_tables/outgoing.hpp"
#include "transfer/transfer_tables/testing/tables.hpp"

namespace hl::data_port {
namespace {
namespace fs = std::filesystem;

constexpr std::size_t MiB = std::size_t{1} << 20;

// A connection fed from memory: each read takes from the next piece; after the
// last piece it ends, fails, or blocks until closed. Writes are kept. Like the
// listener, it closes itself when its header has not come within the time
// the handler asked for.
class FakeConnection final : public server::RawConnection {
 public:
  enum class After { end, fail, block };

  FakeConnection(std::vector<Bytes> pieces, After after = After::end, std::string peer = "127.0.0.1:1")
      : pieces_(pieces.begin(), pieces.end()), after_(after), peer_(std::move(peer)) {}

  const std::string& peer() const override { return peer_; }

  std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> out) override {
    std::unique_lock lock(mutex_);
    while (!pieces_.empty() && pieces_.front().empty()) pieces_.pop_front();
    if (pieces_.empty()) {
      if (after_ == After::block) {
        ++waiting;
        const bool in_time = header_limit_.count() == 0 || headers > 0
                                 ? (closed_cv_.wait(lock, [&] { return closed_; }), true)
                                 : closed_cv_.wait_for(lock, header_limit_, [&] { return closed_; });
        if (!in_time) {
          closed_ = true;
          because_ = "no header within the time asked for";
        }
      }
      if (closed_ || after_ == After::end) return 0;
      return std::unexpected(std::string("Connection reset by peer"));
    }
    Bytes& front = pieces_.front();
    const std::size_t n = std::min(out.size(), front.size());
    std::copy_n(front.begin(), n, out.begin());
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  std::expected<void, std::string> write_all(ByteView data) override {
    std::lock_guard lock(mutex_);
    written_.insert(written_.end(), data.begin(), data.end());
    ++writes_;
    if (on_write) on_write(writes_);
    return {};
  }

  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    closed_cv_.notify_all();
  }

  void expect_header_within(std::chrono::milliseconds limit) override {
    std::lock_guard lock(mutex_);
    header_limit_ = limit;
  }
  void header_received() override { ++headers; }
  void authenticated() override { ++authentications; }
  bool claim(const std::string& tag) override {
    std::lock_guard lock(mutex_);
    claimed_ = tag;
    return true;
  }
  void expect_proof() override { ++proofs_asked; }
  std::optional<std::string> closed_because() const override {
    std::lock_guard lock(mutex_);
    return because_;
  }
  void note_line(const std::string& kind, std::string line) override {
    if (on_line)
      on_line(kind, std::move(line));
    else
      RawConnection::note_line(kind, std::move(line));
  }
  std::optional<std::string> claimed() const {
    std::lock_guard lock(mutex_);
    return claimed_;
  }
  std::atomic<int> headers{0};
  std::atomic<int> authentications{0};
  std::atomic<int> proofs_asked{0};  // the connection was told to prove itself in time
  std::atomic<int> waiting{0};       // reads that found nothing left and waited

  Bytes written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

  std::function<void(int)> on_write;
  // Takes the lines the listener would sum up; unset, they are written at once.
  std::function<void(const std::string& kind, std::string line)> on_line;

 private:
  mutable std::mutex mutex_;
  std::condition_variable closed_cv_;
  std::chrono::milliseconds header_limit_{0};
  std::optional<std::string> because_;
  std::optional<std::string> claimed_;
  std::deque<Bytes> pieces_;
  After after_;
  Bytes written_;
  int writes_ = 0;
  bool closed_ = false;
  std::string peer_;
};

Key32 key() {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(3 * i + 1);
  return k;
}

Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 131 + (i >> 9));
  return b;
}

Bytes header(const std::string& id, std::uint64_t offset, std::uint64_t length) {
  auto h = encode_transfer_header({id, transfer_tables::ByteOffset{offset}, transfer_tables::ByteLength{length}});
  return Bytes(h.begin(), h.end());
}

// A frame as the phone seals it, with a nonce of its own; `aad_offset` may
// lie to test the binding.
Bytes frame(ByteView chunk, std::uint64_t aad_offset, const Key32& with = key()) {
  static std::atomic<std::uint64_t> counter{1};
  Nonce12 nonce{};
  nonce[0] = 0x70;  // never the PC's mark under key()
  const std::uint64_t n = counter++;
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  Bytes sealed = *gcm_seal(with, nonce, chunk_aad(aad_offset), chunk);
  Bytes out(4);
  const auto len = static_cast<std::uint32_t>(sealed.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(len >> (8 * i));
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

Bytes ct_len_only(std::uint32_t len) {
  Bytes out(4);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(len >> (8 * i));
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct ServedFrame {
  std::uint32_t ct_len;
  std::uint64_t aad_offset;
  Bytes chunk;
};

// Parses what the PC sent for a range starting at `offset`.
std::vector<ServedFrame> served_frames(const Bytes& sent, std::uint64_t offset) {
  std::vector<ServedFrame> out;
  FrameReader reader;
  ByteView rest(sent);
  std::uint64_t at = offset;
  while (!rest.empty()) {
    auto [n, event] = reader.feed(rest);
    rest = rest.subspan(n);
    if (event != FrameReader::Event::frame) break;
    auto sealed = reader.sealed();
    auto plain = sealed.first(sealed.size() - kTagSize);
    EXPECT_TRUE(gcm_open_into(key(), reader.nonce(), chunk_aad(at), sealed, plain)) << "frame at " << at;
    out.push_back({reader.ct_len(), at, Bytes(plain.begin(), plain.end())});
    at += plain.size();
    reader.next_frame();
  }
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DataPort : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(std::getenv("HOME")) / "data_port" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    transfer_tables::clear_incoming_for_testing();
    transfer_tables::clear_outgoing_for_testing();
    // Memory alone, but in the tests of the file itself: a write fault a
    // test injects is then the upload file's.
    pairing_session::read_frame_nonces_at_start(std::nullopt);
    PHONE_PROVEN_ADDRESS.set("127.0.0.1");
    E2E_SESSION_KEY.set(key());
    DataPortDeps d = default_data_port_deps();
    d.phone_seen = [this] { ++heartbeats_; };
    d.header_wait = std::chrono::milliseconds(300);
    set_data_port_deps(d);
  }
  void TearDown() override {
    PHONE_PROVEN_ADDRESS.set(std::nullopt);
    E2E_SESSION_KEY.set(std::nullopt);
    set_data_port_deps(default_data_port_deps());
    transfer_tables::clear_incoming_for_testing();
    transfer_tables::clear_outgoing_for_testing();
  }

  fs::path file_with(const std::string& name, const Bytes& content) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                             static_cast<std::streamsize>(content.size()));
    return p;
  }

  void queue_download(const std::string& id, const fs::path& path) {
    PendingDownload d;
    d.transfer_id = id;
    d.file_path = path;
    transfer_tables::enqueue(d);
  }

  // An announced upload with a sized temporary file.
  fs::path announce(const std::string& id, std::uint64_t size) {
    fs::path p = dir_ / (id + "__upload.bin");
    std::ofstream(p, std::ios::binary).close();
    fs::resize_file(p, size);
    transfer_tables::put_incoming(id, IncomingStream{p, {}, size, "upload.bin", std::nullopt});
    return p;
  }

  transfer_tables::RangeList ranges_of(const std::string& id) { return transfer_tables::find_incoming(id).value().received_ranges; }

  struct Run {
    std::expected<void, std::string> result;
    Bytes written;
    std::string err;
  };
  Run run(FakeConnection& c) {
    testing::internal::CaptureStderr();
    auto r = handle_data_connection(c);
    return {r, c.written(), testing::internal::GetCapturedStderr()};
  }
  Run run(std::vector<Bytes> pieces, FakeConnection::After after = FakeConnection::After::end) {
    FakeConnection c(std::move(pieces), after);
    return run(c);
  }

  fs::path dir_;
  std::atomic<int> heartbeats_{0};
};

// ---- PC to phone --------------------------------------------------------------------

TEST_F(DataPort, AFiveMiBRangeGoesOutAsTwoTwoAndOneMiB) {
  const Bytes content = pattern(6 * MiB + 5);
  queue_download("3f2504e0-4f89-41d3-9a0c-0305e82c3301", file_with("big.bin", content));
  const std::uint64_t offset = 1000;
  auto r = run({header("3f2504e0-4f89-41d3-9a0c-0305e82c3301", offset, 5 * MiB)});
  ASSERT_TRUE(r.result) << r.result.error();
  auto frames = served_frames(r.written, offset);
  ASSERT_EQ(frames.size(), 3u);
  const std::uint32_t lens[] = {2'097'168, 2'097'168, 1'048'592};
  const std::uint64_t aads[] = {offset, offset + 2'097'152, offset + 4'194'304};
  Bytes got;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].ct_len, lens[i]);
    EXPECT_EQ(frames[i].aad_offset, aads[i]);
    got.insert(got.end(), frames[i].chunk.begin(), frames[i].chunk.end());
  }
  EXPECT_EQ(got, Bytes(content.begin() + offset, content.begin() + offset + 5 * MiB));
  EXPECT_EQ(OUTGOING_PROGRESS.get().at("3f2504e0-4f89-41d3-9a0c-0305e82c3301"), 5 * MiB);
}

TEST_F(DataPort, RangesAtAndBeyondTheEndOfTheFile) {
  const Bytes content = pattern(1000);
  queue_download("d", file_with("f.bin", content));
  struct Case {
    std::uint64_t offset, length;
    std::size_t bytes;
  };
  const Case rows[] = {{0, 0, 0}, {1000, 10, 0}, {5000, 10, 0}, {900, 500, 100}, {0, 1000, 1000}};
  for (const auto& row : rows) {
    auto r = run({header("d", row.offset, row.length)});
    ASSERT_TRUE(r.result);
    std::size_t n = 0;
    for (const auto& f : served_frames(r.written, row.offset)) n += f.chunk.size();
    EXPECT_EQ(n, row.bytes) << row.offset << "+" << row.length;
    if (row.bytes == 0) {
      EXPECT_TRUE(r.written.empty());
    }
  }
}

TEST_F(DataPort, IdsMatchPaddedButCaseSensitively) {
  queue_download("AbC", file_with("f.bin", pattern(10)));
  EXPECT_EQ(served_frames(run({header("  AbC", 0, 10)}).written, 0).size(), 1u);
  auto other = run({header("abc", 0, 10)});
  EXPECT_TRUE(other.written.empty());
  EXPECT_EQ(other.err, "⚠️ TCP range for unknown transfer abc\n");
}

TEST_F(DataPort, PausedAndCancelledTransfersGetNoFrames) {
  queue_download("p", file_with("f.bin", pattern(10)));
  transfer_tables::pause_outgoing("p");
  EXPECT_TRUE(run({header("p", 0, 10)}).written.empty());
  transfer_tables::resume_outgoing("p");
  transfer_tables::cancel_outgoing("p");
  auto r = run({header("p", 0, 10)});
  EXPECT_TRUE(r.written.empty());
  EXPECT_EQ(r.err, "⚠️ TCP range for unknown transfer p\n");  // cancelling took it off the queue
}

TEST_F(DataPort, APauseDuringServingSendsTheBuiltFramesAndStops) {
  queue_download("p", file_with("f.bin", pattern(20 * MiB)));
  FakeConnection c({header("p", 0, 20 * MiB)});
  c.on_write = [](int n) {
    if (n == 1) transfer_tables::pause_outgoing("p");
  };
  auto r = run(c);
  ASSERT_TRUE(r.result);
  const auto frames = served_frames(r.written, 0);
  EXPECT_GE(frames.size(), 1u);
  EXPECT_LT(frames.size(), 10u);
  // Pausing (during the first frame's write) set the count to 0; every frame
  // written still counts.
  EXPECT_EQ(OUTGOING_PROGRESS.get().at("p"), frames.size() * kMaxSentChunk);
}

TEST_F(DataPort, NoSessionKeyRefusesBothDirections) {
  E2E_SESSION_KEY.set(std::nullopt);
  queue_download("d", file_with("f.bin", pattern(10)));
  auto serve = run({header("d", 0, 10)});
  EXPECT_TRUE(serve.written.empty());
  EXPECT_EQ(serve.err, "🔒 file serve rejected: no E2E session key\n");
  announce("u", 10);
  auto take = run({header("u", 0, 10), frame(pattern(10), 0)});
  EXPECT_TRUE(take.written.empty()) << "no acknowledgement";
  EXPECT_EQ(take.err, "🔒 file receive rejected: no E2E session key\n");
  EXPECT_TRUE(ranges_of("u").empty());
}

// ---- phone to PC --------------------------------------------------------------------

TEST_F(DataPort, AWholeRangeIsWrittenRecordedAndAcknowledged) {
  const Bytes content = pattern(5 * MiB + 17, 9);
  const fs::path temp = announce("u", content.size());
  const ByteView all(content);
  // Frames of uneven sizes, the stream cut into odd pieces.
  const Bytes stream = join({header("u", 0, content.size()), frame(all.first(3 * MiB - 16), 0),
                             frame(all.subspan(3 * MiB - 16, 1), 3 * MiB - 16),
                             frame(all.subspan(3 * MiB - 15), 3 * MiB - 15)});
  std::vector<Bytes> pieces;
  for (std::size_t at = 0, step = 1; at < stream.size(); at += step, step = step * 3 % 65521 + 1)
    pieces.emplace_back(stream.begin() + at, stream.begin() + std::min(stream.size(), at + step));
  auto r = run(pieces);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.written, Bytes{0x01});
  EXPECT_EQ(ranges_of("u"), (transfer_tables::RangeList{{0, content.size()}}));
  EXPECT_EQ(read_all(temp), to_string(content));
}

TEST_F(DataPort, ARangeInTheMiddleLandsAtItsOffset) {
  const fs::path temp = announce("u", 100);
  auto r = run({header("u", 40, 20), frame(pattern(20, 1), 40)});
  EXPECT_EQ(r.written, Bytes{0x01});
  EXPECT_EQ(ranges_of("u"), (transfer_tables::RangeList{{40, 60}}));
  const std::string on_disk = read_all(temp);
  EXPECT_EQ(on_disk.size(), 100u) << "the file keeps its announced size";
  EXPECT_EQ(on_disk.substr(40, 20), to_string(pattern(20, 1)));
  EXPECT_EQ(on_disk.substr(0, 40), std::string(40, '\0'));
}

// Short ranges are written by the connection's thread, longer ones by the
// file side's worker: either way every byte lands where it belongs.
TEST_F(DataPort, RangesAroundTheSizeTheConnectionWritesItself) {
  const std::uint64_t sizes[] = {1, kWrittenByTheConnection, kWrittenByTheConnection + 1};
  for (const std::uint64_t size : sizes) {
    transfer_tables::clear_incoming_for_testing();
    const Bytes content = pattern(size + 7, static_cast<std::uint8_t>(size));
    const fs::path temp = announce("u", content.size());
    const ByteView rest = ByteView(content).subspan(7);
    const std::size_t half = rest.size() / 2;
    auto r = run({header("u", 7, size), frame(rest.first(half), 7), frame(rest.subspan(half), 7 + half)});
    ASSERT_TRUE(r.result) << size << ": " << r.result.error();
    EXPECT_EQ(r.written, Bytes{0x01}) << size;
    EXPECT_EQ(ranges_of("u"), (transfer_tables::RangeList{{7, 7 + size}})) << size;
    EXPECT_EQ(read_all(temp).substr(7), to_string(rest)) << size;
  }
}

// A disk that fills up: the range ends at the failed write, what was written
// before it is recorded, and the range is not acknowledged: the phone sends
// the rest again later.
TEST_F(DataPort, AFailedWriteEndsTheRangeKeepingWhatWasWrittenBefore) {
  for (const std::uint64_t size : {std::uint64_t{300}, kWrittenByTheConnection + 300}) {
    transfer_tables::clear_incoming_for_testing();
    const Bytes content = pattern(size);
    announce("u", size);
    const std::size_t third = size / 3;
    platform::set_write_fault_for_testing([](std::uint64_t n) { return n != 2; });
    auto r = run({header("u", 0, size), frame(ByteView(content).first(third), 0),
                  frame(ByteView(content).subspan(third, third), third),
                  frame(ByteView(content).subspan(2 * third), 2 * third)});
    platform::set_write_fault_for_testing({});
    ASSERT_TRUE(r.result) << size << ": " << r.result.error();
    EXPECT_TRUE(r.written.empty()) << size << ": no acknowledgement";
    EXPECT_EQ(ranges_of("u"), (transfer_tables::RangeList{{0, third}})) << size;
  }
}

TEST_F(DataPort, AnEmptyRangeIsAcknowledgedAtOnce) {
  announce("u", 10);
  auto r = run({header("u", 0, 0)});
  EXPECT_EQ(r.written, Bytes{0x01});
  EXPECT_TRUE(ranges_of("u").empty());
}

TEST_F(DataPort, RefusedFramesEndTheRangeKeepingWhatCameBefore) {
  struct Case {
    std::string name;
    Bytes bad;
    std::string message;
  };
  const Case rows[] = {
      {"ct_len 15", ct_len_only(15), "🔒 file frame rejected: bad ct_len 15\n"},
      {"ct_len 3145729", ct_len_only(3'145'729), "🔒 file frame rejected: bad ct_len 3145729\n"},
      {"wrong offset", frame(pattern(10, 4), 999), "🔒 file chunk failed to decrypt (bad key / tampered)\n"},
      {"past the range", frame(pattern(60, 4), 10), "🔒 file frame rejected: its chunk runs past the range\n"},
  };
  for (const auto& row : rows) {
    transfer_tables::clear_incoming_for_testing();
    announce("u", 100);
    auto r = run({header("u", 0, 50), frame(pattern(10, 2), 0), row.bad, frame(pattern(10, 3), 10)});
    ASSERT_TRUE(r.result) << row.name;
    EXPECT_EQ(r.err, row.message) << row.name;
    EXPECT_TRUE(r.written.empty()) << row.name << ": no acknowledgement";
    EXPECT_EQ(ranges_of("u"), (transfer_tables::RangeList{{0, 10}})) << row.name;
  }
}

// A long range's frames are opened while the next ones are read: a refusal
// still ends the range at that frame, with its line alone, whether the phone
// sends on or waits, and a connection lost inside a later frame still
// records nothing.
TEST_F(DataPort, ALongRangeEndsAtItsFirstRefusedFrameWhileTheNextAreRead) {
  const std::size_t chunk = 100 * 1024;
  const std::size_t size = 4 * chunk;
  ASSERT_GT(size, kWrittenByTheConnection);
  const Bytes content = pattern(size, 6);
  const auto part = [&](std::size_t i) { return ByteView(content).subspan(i * chunk, chunk); };
  struct Case {
    std::string name;
    Bytes bad;
    std::string message;
  };
  const Case rows[] = {
      {"ct_len 15", ct_len_only(15), "🔒 file frame rejected: bad ct_len 15\n"},
      {"wrong offset", frame(part(2), 0), "🔒 file chunk failed to decrypt (bad key / tampered)\n"},
      {"past the range", frame(pattern(2 * chunk + 1), 2 * chunk), "🔒 file frame rejected: its chunk runs past the range\n"},
  };
  for (const auto& row : rows) {
    for (const auto after : {FakeConnection::After::end, FakeConnection::After::block}) {
      transfer_tables::clear_incoming_for_testing();
      announce("u", size);
      // The phone that waits after the refused frame sends nothing more.
      std::vector<Bytes> pieces = {header("u", 0, size), frame(part(0), 0), frame(part(1), chunk), row.bad};
      if (after == FakeConnection::After::end) {
        pieces.push_back(frame(part(2), 2 * chunk));
        pieces.push_back(frame(part(3), 3 * chunk));
      }
      auto r = run(pieces, after);
      ASSERT_TRUE(r.result) << row.name;
      EXPECT_EQ(r.err, row.message) << row.name;
      EXPECT_TRUE(r.written.empty()) << row.name << ": no acknowledgement";
      EXPECT_EQ(ranges_of("u"), (transfer_tables::RangeList{{0, 2 * chunk}})) << row.name;
    }
  }
  transfer_tables::clear_incoming_for_testing();
  announce("u", size);
  const Bytes third = frame(part(2), 2 * chunk);
  auto lost = run({header("u", 0, size), frame(part(0), 0), frame(part(1), chunk), Bytes(third.begin(), third.begin() + 99)});
  ASSERT_FALSE(lost.result);
  EXPECT_TRUE(lost.written.empty());
  EXPECT_TRUE(ranges_of("u").empty());
  // And whole, it is written where it belongs and acknowledged.
  const fs::path temp = announce("u", size);
  auto whole = run({header("u", 0, size), frame(part(0), 0), frame(part(1), chunk), frame(part(2), 2 * chunk),
                    frame(part(3), 3 * chunk)});
  ASSERT_TRUE(whole.result);
  EXPECT_EQ(whole.written, Bytes{0x01});
  EXPECT_EQ(read_all(temp), std::string(content.begin(), content.end()));
}

TEST_F(DataPort, APhoneEndingBetweenFramesKeepsEverything) {
  announce("u", 100);
  // Ends after a whole frame, then once more inside the next ct_len field:
  // what came is kept, and the range, not all there, is not acknowledged.
  auto r = run({header("u", 0, 100), frame(pattern(30), 0)});
  EXPECT_TRUE(r.written.empty());
  EXPECT_EQ(ranges_of("u"), (transfer_tables::RangeList{{0, 30}}));
  auto cut = run({header("u", 30, 70), frame(pattern(30), 30), Bytes{0x20, 0x00}});
  EXPECT_TRUE(cut.written.empty());
  EXPECT_EQ(ranges_of("u"), (transfer_tables::RangeList{{0, 60}}));
  // The rest arrives: acknowledged.
  EXPECT_EQ(run({header("u", 60, 40), frame(pattern(40), 60)}).written, Bytes{0x01});
  EXPECT_EQ(ranges_of("u"), (transfer_tables::RangeList{{0, 100}}));
}

TEST_F(DataPort, AConnectionLostInsideAFrameRecordsNothing) {
  announce("u", 100);
  const Bytes second = frame(pattern(30), 30);
  for (auto after : {FakeConnection::After::end, FakeConnection::After::fail}) {
    auto r = run({header("u", 0, 100), frame(pattern(30), 0), Bytes(second.begin(), second.begin() + 20)}, after);
    ASSERT_FALSE(r.result);
    EXPECT_TRUE(r.written.empty()) << "no acknowledgement";
    EXPECT_TRUE(ranges_of("u").empty());
  }
  FakeConnection c({header("u", 0, 100), frame(pattern(30), 0), Bytes(second.begin(), second.begin() + 20)});
  testing::internal::CaptureStderr();
  data_connection_task(std::make_unique<FakeConnection>(std::vector<Bytes>{header("u", 0, 100), Bytes{0x40, 0, 0, 0, 1}}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "⚠️ TCP conn error: the connection ended inside a frame\n");
}

TEST_F(DataPort, ARangeReachingPastTheUploadIsRefusedWhole) {
  const fs::path temp = announce("u", 100);
  const std::pair<std::uint64_t, std::uint64_t> rows[] = {
      {90, 11}, {101, 0}, {0, 101}, {1, ~std::uint64_t{0}}, {~std::uint64_t{0}, 2}};
  for (const auto& [offset, length] : rows) {
    auto r = run({header("u", offset, length), frame(pattern(5), offset)});
    ASSERT_TRUE(r.result);
    EXPECT_TRUE(r.written.empty()) << offset << "+" << length;
    EXPECT_NE(r.err.find("🔒 file range rejected: u offset " + std::to_string(offset)), std::string::npos) << r.err;
  }
  EXPECT_TRUE(ranges_of("u").empty());
  EXPECT_EQ(fs::file_size(temp), 100u);
  EXPECT_EQ(read_all(temp), std::string(100, '\0'));
}

TEST_F(DataPort, OnlyAFrameThatOpensProvesThePhone) {
  // The first frame that opens marks the connection authenticated and stamps
  // the heartbeat; from then on once per 32 MiB.
  const std::size_t size = 33 * MiB;
  announce("u", size);
  const Bytes content = pattern(size);
  std::vector<Bytes> pieces{header("u", 0, size)};
  for (std::size_t at = 0; at < size; at += 3 * MiB - 16) {
    const std::size_t n = std::min(size - at, 3 * MiB - 16);
    pieces.push_back(frame(ByteView(content).subspan(at, n), at));
  }
  FakeConnection phone(pieces);
  auto r = run(phone);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(ranges_of("u"), (transfer_tables::RangeList{{0, size}}));
  EXPECT_EQ(heartbeats_.load(), 2);
  EXPECT_EQ(phone.authentications.load(), 1);
  EXPECT_EQ(phone.claimed(), "u@0") << "the newest connection for a range takes it";
  EXPECT_EQ(phone.proofs_asked.load(), 1) << "an upload has its seconds to prove itself";

  // A header seen on the Wi-Fi, with frames that do not open, or with nothing.
  heartbeats_ = 0;
  Bytes forged = frame(pattern(30), 0);
  forged.back() ^= 1;
  for (const auto& after_header : {std::vector<Bytes>{forged}, std::vector<Bytes>{}}) {
    std::vector<Bytes> peer_pieces{header("u", 0, 30)};
    peer_pieces.insert(peer_pieces.end(), after_header.begin(), after_header.end());
    FakeConnection peer(peer_pieces);
    (void)run(peer);
    EXPECT_EQ(peer.authentications.load(), 0);
  }
  EXPECT_EQ(heartbeats_.load(), 0);
}

TEST_F(DataPort, ServingAFileIsNoSignOfThePhone) {
  // Anyone who saw a download's header can send it: the frames go out
  // sealed, but nothing here proves the phone is there.
  const std::size_t size = 34 * MiB + 1;
  queue_download("big", file_with("big.bin", pattern(size)));
  FakeConnection fetcher({header("big", 0, size)});
  ASSERT_TRUE(run(fetcher).result);
  EXPECT_EQ(served_frames(fetcher.written(), 0).size(), 18u);  // 17 of 2 MiB and its last byte
  EXPECT_EQ(heartbeats_.load(), 0);
  EXPECT_EQ(fetcher.authentications.load(), 0);
  EXPECT_EQ(fetcher.claimed(), "big@0") << "the newest request for a range takes it";
  EXPECT_EQ(fetcher.proofs_asked.load(), 0) << "a download can't prove itself, so it holds nothing";
}

// A download range goes out whole however often it is asked for (the
// phone resuming after a loss, its retry after a Wi-Fi blip), and served
// counts every byte that went, a range fetched again included.
TEST_F(DataPort, ARangeFetchedAgainGoesOutAgainAndCountsAgain) {
  struct Case {
    std::uint64_t at, length;
  };
  const Bytes content = pattern(200);
  queue_download("d", file_with("d.bin", content));
  const Case cases[] = {{0, 100}, {0, 100}, {50, 50}, {50, 100}, {150, 0}};
  std::uint64_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.at) + "+" + std::to_string(c.length));
    FakeConnection conn({header("d", c.at, c.length)});
    ASSERT_TRUE(run(conn).result);
    const auto frames = served_frames(conn.written(), c.at);
    Bytes got;
    for (const auto& f : frames) got.insert(got.end(), f.chunk.begin(), f.chunk.end());
    EXPECT_EQ(got, Bytes(content.begin() + static_cast<std::ptrdiff_t>(c.at),
                         content.begin() + static_cast<std::ptrdiff_t>(c.at + c.length)));
    EXPECT_EQ(conn.claimed(), "d@" + std::to_string(c.at));
    sent += c.length;
  }
  EXPECT_EQ(OUTGOING_PROGRESS.get().at("d"), sent);
}

// The lines of a connection that proved nothing are the listener's to sum
// up (anyone at the phone's address can make them, thousands a second);
// from an upload's first frame that opens they are the phone's, written at
// once.
TEST_F(DataPort, LinesBeforeAnyProofAreSummedUpAndThePhonesAreWritten) {
  announce("u", 60);
  Bytes forged = frame(pattern(30), 0);
  forged.back() ^= 1;
  struct Case {
    const char* what;
    std::vector<Bytes> pieces;
    FakeConnection::After after;
    std::string summed_kind;  // empty: nothing summed
  };
  const Case cases[] = {
      {"a made-up id", {header("nobody", 0, 10)}, FakeConnection::After::end, "TCP unknown transfer"},
      {"a reset mid-header", {Bytes(20, 0x41)}, FakeConnection::After::fail, "TCP conn error"},
      {"a frame that does not open", {header("u", 0, 30), forged}, FakeConnection::After::end,
       "TCP frame does not open"},
      {"a reset mid-frame, before any frame opened", {header("u", 0, 30), Bytes(forged.begin(), forged.begin() + 9)},
       FakeConnection::After::fail, "TCP conn error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = std::make_unique<FakeConnection>(c.pieces, c.after);
    std::vector<std::string> kinds;
    conn->on_line = [&](const std::string& kind, std::string) { kinds.push_back(kind); };
    testing::internal::CaptureStderr();
    data_connection_task(std::move(conn));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing written at once";
    EXPECT_EQ(kinds, std::vector<std::string>{c.summed_kind});
  }
  // The phone's range: a frame that opens, then one cut off. The error is its own.
  auto phone = std::make_unique<FakeConnection>(
      std::vector<Bytes>{header("u", 30, 30), frame(pattern(10), 30), Bytes(forged.begin(), forged.begin() + 9)},
      FakeConnection::After::fail);
  std::vector<std::string> kinds;
  phone->on_line = [&](const std::string& kind, std::string) { kinds.push_back(kind); };
  testing::internal::CaptureStderr();
  data_connection_task(std::move(phone));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("⚠️ TCP conn error: "), std::string::npos);
  EXPECT_TRUE(kinds.empty());
}

// After a restart the session key is the same (derived again from the saved
// pairing), so the frames captured before it open again; the nonces seen are
// kept with the key, and none of them lands in a file. The phone's own frames
// then fill the file, and only they.
TEST_F(DataPort, AfterARestartNoCapturedFrameLandsInAFile) {
  struct Case {
    const char* what;
    std::uint64_t phone_had;  // bytes of the new upload the phone sent before the restart
  };
  const Case cases[] = {
      {"a new upload, its offsets raced by captured frames", 0},
      {"a resumed upload, its missing range filled by captured frames", 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path memory = dir_ / c.what / "frame-nonces.bin";
    pairing_session::read_frame_nonces_at_start(memory);
    transfer_tables::clear_incoming_for_testing();
    // Before the restart: an earlier upload, its frames captured on the way.
    announce("earlier", 60);
    const Bytes captured0 = frame(pattern(30, 7), 0), captured30 = frame(pattern(30, 8), 30);
    ASSERT_EQ(run({header("earlier", 0, 60), captured0, captured30}).written, Bytes{0x01});
    const fs::path temp = announce("new", 60);
    const Bytes mine0 = frame(pattern(30, 1), 0), mine30 = frame(pattern(30, 2), 30);
    if (c.phone_had > 0) {
      ASSERT_EQ(run({header("new", 0, 30), mine0}).written, Bytes{0x01});
    }
    // The restart: the memory is read back from its file; the upload in
    // progress is announced again with what it had.
    pairing_session::read_frame_nonces_at_start(memory);
    transfer_tables::RangeList had;
    if (c.phone_had > 0) had.push_back({0, c.phone_had});
    transfer_tables::put_incoming("new", IncomingStream{temp, had, 60, "upload.bin", std::nullopt});
    for (const auto& [at, copy] : {std::pair{0u, captured0}, std::pair{30u, captured30}}) {
      if (at < c.phone_had) {
        continue;
      }
      auto r = run({header("new", at, 30), copy});
      EXPECT_TRUE(r.written.empty()) << "no acknowledgement at " << at;
      EXPECT_EQ(r.err, "🔒 file frame rejected: a copy of a frame already received\n");
    }
    EXPECT_EQ(ranges_of("new"), had);
    for (const auto& [at, mine] : {std::pair{0u, mine0}, std::pair{30u, mine30}}) {
      if (at < c.phone_had) {
        continue;
      }
      EXPECT_EQ(run({header("new", at, 30), mine}).written, Bytes{0x01});
    }
    EXPECT_EQ(read_all(temp), to_string(pattern(30, 1)) + to_string(pattern(30, 2)));
    EXPECT_EQ(ranges_of("new"), (transfer_tables::RangeList{{0, 60}}));
  }
}

// ---- what a frame proves -------------------------------------------------------------

// A frame counts only once, for bytes not yet here, from the phone's address,
// and never when the PC sealed it. Each row sends `attack` after the phone's
// own range and expects nothing written, no acknowledgement, no place and no
// presence.
TEST_F(DataPort, AFrameProvesOnlyWhatItWasSealedFor) {
  const Bytes a = pattern(100, 1), b = pattern(100, 2), d = pattern(100, 3);
  queue_download("d", file_with("d.bin", d));
  const Bytes served = run({header("d", 0, 100)}).written;  // a download frame, as anyone could ask for it
  ASSERT_EQ(served_frames(served, 0).size(), 1u);
  const Bytes a_frame = frame(a, 0);
  struct Case {
    std::string name;
    std::string upload;  // the range attacked: "b" (received already) or "c" (still open)
    Bytes attack;
    std::string peer;
    std::string line;
  };
  const Case rows[] = {
      {"A's frame spliced into B's received range", "b", a_frame, "127.0.0.1:9",
       "🔒 file frame rejected: a copy of a frame already received\n"},
      {"A's frame into an open range", "c", a_frame, "127.0.0.1:9",
       "🔒 file frame rejected: a copy of a frame already received\n"},
      {"a download frame sent back", "c", served, "127.0.0.1:9",
       "🔒 file frame rejected: this PC sealed it (a download frame sent back)\n"},
      {"B's own frame again", "b", Bytes(), "127.0.0.1:9", "🔒 file frame rejected: a copy of a frame already received\n"},
      {"A's frame from another address", "c", a_frame, "127.0.0.2:9",
       "🔒 TCP connection from 127.0.0.2:9 refused: not the address the paired phone last proved\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    transfer_tables::clear_incoming_for_testing();
    pairing_session::read_frame_nonces_at_start(std::nullopt);  // a new run, its memory empty
    announce("a", 100);
    announce("b", 100);
    const fs::path c_file = announce("c", 100);
    const Bytes b_frame = frame(b, 0);
    ASSERT_EQ(run({header("a", 0, 100), a_frame}).written, Bytes{0x01});
    ASSERT_EQ(run({header("b", 0, 100), b_frame}).written, Bytes{0x01});
    heartbeats_ = 0;
    FakeConnection peer({header(row.upload, 0, 100), row.attack.empty() ? b_frame : row.attack}, FakeConnection::After::end,
                        row.peer);
    auto r = run(peer);
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(r.err, row.line);
    EXPECT_TRUE(r.written.empty()) << "no acknowledgement";
    EXPECT_EQ(peer.authentications.load(), 0) << "no place";
    EXPECT_EQ(heartbeats_.load(), 0) << "no presence";
    EXPECT_EQ(read_all(dir_ / "b__upload.bin"), to_string(b)) << "B keeps its bytes";
    EXPECT_EQ(read_all(c_file), std::string(100, '\0'));
    EXPECT_TRUE(ranges_of("c").empty());
  }
}

// The phone sending again, with fresh nonces, what is here already (its
// acknowledgement was lost): nothing is written, the connection is the
// phone's (its fresh frames open), and the range, stored, is acknowledged.
TEST_F(DataPort, ARangeAlreadyReceivedIsNeverWrittenAgain) {
  const fs::path temp = announce("u", 60);
  ASSERT_EQ(run({header("u", 0, 60), frame(pattern(30, 1), 0), frame(pattern(30, 2), 30)}).written, Bytes{0x01});
  heartbeats_ = 0;
  platform::set_write_fault_for_testing([](std::uint64_t) { return false; });  // any write would fail the range
  FakeConnection again({header("u", 0, 60), frame(pattern(30, 9), 0), frame(pattern(30, 9), 30)});
  auto r = run(again);
  platform::set_write_fault_for_testing({});
  EXPECT_EQ(r.written, Bytes{0x01});
  EXPECT_EQ(again.authentications.load(), 1);
  EXPECT_EQ(read_all(temp), to_string(pattern(30, 1)) + to_string(pattern(30, 2)));
  // A frame reaching from received bytes into open ones is refused whole.
  announce("v", 60);
  ASSERT_EQ(run({header("v", 0, 20), frame(pattern(20), 0)}).written, Bytes{0x01});
  auto half = run({header("v", 10, 20), frame(pattern(20), 10)});
  EXPECT_EQ(half.err, "🔒 file frame rejected: part of its chunk is already received\n");
  EXPECT_EQ(ranges_of("v"), (transfer_tables::RangeList{{0, 20}}));
}

TEST_F(DataPort, OnlyThePhonesLatestAddressIsServed) {
  queue_download("d", file_with("d.bin", pattern(10)));
  const auto fetch = [&](const std::string& peer) {
    FakeConnection c({header("d", 0, 10)}, FakeConnection::After::end, peer);
    (void)run(c);
    return c.written().size();
  };
  EXPECT_GT(fetch("127.0.0.1:5"), 0u);
  // The phone moved and proved its new address with a request.
  PHONE_PROVEN_ADDRESS.set("192.168.1.30");
  EXPECT_EQ(fetch("127.0.0.1:5"), 0u);
  EXPECT_GT(fetch("192.168.1.30:7"), 0u);
  PHONE_PROVEN_ADDRESS.set(std::nullopt);
  EXPECT_EQ(fetch("192.168.1.30:7"), 0u) << "no phone has proven an address";
  EXPECT_EQ(OUTGOING_PROGRESS.get().at("d"), 20u) << "served counts every byte sent: the phone fetched it twice";
  // A burst of refusals costs the listener's log one line a second: the
  // first at once, the latest with their number when the second is over.
  PHONE_PROVEN_ADDRESS.set("127.0.0.1");
  std::vector<std::string> lines;
  LineTally tally([&](const std::string& line) { lines.push_back(line); }, std::chrono::seconds(1));
  const LineTally::Clock::time_point t0 = LineTally::Clock::now();
  for (int i = 1; i <= 4; ++i) {
    FakeConnection c({}, FakeConnection::After::end, "10.0.0.9:" + std::to_string(i));
    c.on_line = [&](const std::string& kind, std::string line) {
      tally.note(kind, std::move(line), t0 + std::chrono::milliseconds(100 * i));
    };
    EXPECT_TRUE(handle_data_connection(c));
    EXPECT_TRUE(c.written().empty());
  }
  tally.flush(t0 + std::chrono::milliseconds(1100));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "🔒 TCP connection from 10.0.0.9:1 refused: not the address the paired phone last proved",
                       "🔒 TCP connection from 10.0.0.9:4 refused: not the address the paired phone last proved "
                       "(the last of 3 in 1 s)",
                   }));
}

// ---- the header -----------------------------------------------------------------------

TEST_F(DataPort, AShortHeaderIsAnError) {
  auto r = run({Bytes(51, 'x')});
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), "the connection ended before the 52-byte transfer header");
}

TEST_F(DataPort, ASilentConnectionIsClosedAfterTheHeaderWait) {
  const auto start = std::chrono::steady_clock::now();
  auto r = run({Bytes(10, 'x')}, FakeConnection::After::block);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), "no transfer header within 300 ms");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST_F(DataPort, ConnectionsWaitingForTheirHeaderDoNotHoldOthersBack) {
  // However many wait silently, a connection with its header is served and
  // tells the listener it is a client; the silent ones never do.
  DataPortDeps d = data_port_deps();
  d.header_wait = std::chrono::seconds(20);
  set_data_port_deps(d);
  std::vector<std::unique_ptr<FakeConnection>> silent;
  std::vector<std::thread> waiting;
  for (int i = 0; i < 9; ++i) {
    silent.push_back(std::make_unique<FakeConnection>(std::vector<Bytes>{}, FakeConnection::After::block));
    waiting.emplace_back([c = silent.back().get()] { (void)handle_data_connection(*c); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  queue_download("d", file_with("f.bin", pattern(10)));
  FakeConnection phone({header("d", 0, 10)});
  ASSERT_TRUE(handle_data_connection(phone));
  EXPECT_EQ(served_frames(phone.written(), 0).size(), 1u);
  EXPECT_EQ(phone.headers.load(), 1);
  for (auto& c : silent) c->close();
  for (auto& t : waiting) t.join();
  for (auto& c : silent) EXPECT_EQ(c->headers.load(), 0);
}

TEST_F(DataPort, ARangeThatFindsNoWorkerForItsFileEndsAndTheNextIsServed) {
  // Uploads whose phone has gone quiet mid-range hold the file side's
  // workers, one each, until none is left (the first upload refused for
  // want of one says so).
  std::vector<std::unique_ptr<FakeConnection>> held;
  std::vector<std::thread> holding;
  std::vector<std::shared_ptr<std::atomic<bool>>> ended;
  for (int i = 0; i < 200; ++i) {
    const std::string id = "held-" + std::to_string(i);
    announce(id, kWrittenByTheConnection + 1);
    held.push_back(std::make_unique<FakeConnection>(std::vector<Bytes>{header(id, 0, kWrittenByTheConnection + 1)},
                                                    FakeConnection::After::block));
    ended.push_back(std::make_shared<std::atomic<bool>>(false));
    holding.emplace_back([c = held.back().get(), done = ended.back()] {
      (void)handle_data_connection(*c);
      *done = true;
    });
    while (held.back()->waiting.load() == 0 && !*ended.back()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (*ended.back()) break;
  }
  ASSERT_TRUE(*ended.back()) << "the file side never ran out of workers";

  // A download of two frames, read and sealed by two workers, finds none:
  // it ends with the reason rather than waiting for ever for a worker it
  // never got.
  queue_download("d", file_with("f.bin", pattern(kMaxSentChunk + 10)));
  auto refused = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto answer = refused->get_future();
  auto phone = std::make_shared<FakeConnection>(std::vector<Bytes>{header("d", 0, kMaxSentChunk + 10)});
  std::thread([phone, refused] { refused->set_value(handle_data_connection(*phone)); }).detach();
  const bool came = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(came) << "the range hung";
  if (came) {
    const auto r = answer.get();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("no worker for the file"), std::string::npos) << r.error();
  }

  for (auto& c : held) c->close();
  for (auto& t : holding) t.join();
  FakeConnection next({header("d", 0, kMaxSentChunk + 10)});
  ASSERT_TRUE(handle_data_connection(next));
  EXPECT_EQ(served_frames(next.written(), 0).size(), 2u);
}

// ---- the phone and a peer elsewhere on the LAN, over sockets --------------------------

// The data port as the LAN server runs it, the phone on 127.0.0.1 (the address
// its last authenticated request came from) and a peer on 127.0.0.2 and
// beyond that has captured every frame the phone sent and can ask for any
// queued download.
class DataPortOverSockets : public DataPort {
 protected:
  using tcp = boost::asio::ip::tcp;

  void SetUp() override {
    DataPort::SetUp();
    server::set_raw_connection_handler(server::RawPort::data, &data_connection_task);
    boost::asio::ip::tcp::acceptor probe(io_, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port_ = probe.local_endpoint().port();
    probe.close();
    auto started = server::start_lan_server({.bind_address = "127.0.0.1", .data_port = port_});
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    for (int i = 0; i < 200 && TCP_DATA_PORT.get() != port_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void TearDown() override {
    if (server_) server_->stop();
    server::set_raw_connection_handler(server::RawPort::data, nullptr);
    TCP_DATA_PORT.set(0);
    DataPort::TearDown();
  }

  // Sends `bytes` from `source` and returns all the desktop sent back until it closed.
  Bytes exchange(const char* source, const Bytes& bytes) {
    tcp::socket s = server::test_client_from(io_, source, port_, 20);
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(bytes), ec);  // a refused peer may find the socket closed
    Bytes got;
    std::array<std::uint8_t, 64 * 1024> buf{};
    while (true) {
      const std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return got;
  }

  boost::asio::io_context io_;
  std::uint16_t port_ = 0;
  std::unique_ptr<server::LanServer> server_;
};

TEST_F(DataPortOverSockets, SplicesReflectionsAndCopiesAreRefusedAndThePhoneIsServed) {
  constexpr std::size_t kSize = 3000;
  const Bytes a = pattern(kSize, 1), b = pattern(kSize, 2), e = pattern(kSize, 5), d = pattern(kSize, 3);
  announce("a", kSize);
  announce("b", kSize);
  const fs::path e_file = announce("e", kSize);
  const fs::path c_file = announce("c", kSize);
  queue_download("d", file_with("d.bin", d));
  // The phone uploads A and B whole, and E but for its last third; the peer
  // captures every frame.
  const Bytes a_range = join({header("a", 0, kSize), frame(a, 0)});
  const Bytes b_range = join({header("b", 0, kSize), frame(b, 0)});
  std::vector<Bytes> e_ranges;
  for (std::size_t at = 0; at < kSize; at += 1000)
    e_ranges.push_back(join({header("e", at, 1000), frame(ByteView(e).subspan(at, 1000), at)}));
  EXPECT_EQ(exchange("127.0.0.1", a_range), Bytes{0x01});
  EXPECT_EQ(exchange("127.0.0.1", b_range), Bytes{0x01});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(exchange("127.0.0.1", e_ranges[i]), Bytes{0x01});
  const int beats = heartbeats_.load();

  testing::internal::CaptureStderr();
  const Bytes a_into_b = join({header("b", 0, kSize), Bytes(a_range.begin() + 52, a_range.end())});
  const Bytes pull = header("d", 0, kSize);
  // Elsewhere: not a byte back, whatever is asked or sent.
  EXPECT_TRUE(exchange("127.0.0.2", a_into_b).empty()) << "splice";
  EXPECT_TRUE(exchange("127.0.0.2", pull).empty()) << "a keyless pull";
  // From the phone's own address (a peer behind the same router): the splice
  // and a served frame sent back as upload data are refused.
  EXPECT_TRUE(exchange("127.0.0.1", a_into_b).empty()) << "splice from the phone's address";
  const Bytes reflected = exchange("127.0.0.1", pull);
  ASSERT_FALSE(reflected.empty());
  // D's frame opens at offset 0 of any upload: C's is still open.
  EXPECT_TRUE(exchange("127.0.0.1", join({header("c", 0, kSize), reflected})).empty()) << "reflection";
  EXPECT_TRUE(ranges_of("c").empty());
  EXPECT_EQ(read_all(c_file), std::string(kSize, '\0'));

  // E's two ranges sent again from four addresses, eight connections each,
  // and from the phone's: each ends at once, holds no place and is no sign
  // of the phone.
  std::vector<std::thread> copies;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.1"})
    for (int i = 0; i < 8; ++i)
      copies.emplace_back([&, source, i] { EXPECT_TRUE(exchange(source, e_ranges[i % 2]).empty()) << source; });
  for (auto& t : copies) t.join();
  const std::string refused = testing::internal::GetCapturedStderr();
  EXPECT_EQ(heartbeats_.load(), beats) << "no presence from copies";
  EXPECT_NE(refused.find("🔒 TCP connection from 127.0.0.2:"), std::string::npos) << refused;
  EXPECT_NE(refused.find("🔒 file frame rejected: this PC sealed it"), std::string::npos) << refused;
  EXPECT_NE(refused.find("🔒 file frame rejected: a copy of a frame already received"), std::string::npos) << refused;

  // The phone: its last range is taken and the download served.
  EXPECT_EQ(exchange("127.0.0.1", e_ranges[2]), Bytes{0x01});
  EXPECT_EQ(ranges_of("e"), (transfer_tables::RangeList{{0, kSize}}));
  EXPECT_EQ(read_all(e_file), to_string(e));
  EXPECT_EQ(read_all(dir_ / "b__upload.bin"), to_string(b));
  const auto frames = served_frames(exchange("127.0.0.1", pull), 0);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].chunk, d);
  EXPECT_EQ(OUTGOING_PROGRESS.get().at("d"), 2 * kSize)
      << "served counts what went to the phone's address, every time it went";
}

// The phone's frames come as the network hands them on: a read that finds
// part of a frame waiting, and the rest later, still gets the whole frame
// (the PC's reads sleep until much of a frame has come, never until more of
// it than the phone has still to send).
TEST_F(DataPortOverSockets, AFrameThatComesInPiecesArrivesWhole) {
  for (const std::size_t chunk : {std::size_t{20} << 10, std::size_t{200} << 10}) {
    transfer_tables::clear_incoming_for_testing();
    const std::size_t size = 2 * chunk;
    const Bytes content = pattern(size, 8);
    const fs::path temp = announce("p", size);
    tcp::socket s = server::test_client_from(io_, "127.0.0.1", port_, 20);
    const timeval five{.tv_sec = 5, .tv_usec = 0};
    ASSERT_EQ(::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five), 0);
    boost::asio::write(s, boost::asio::buffer(header("p", 0, size)));
    for (std::size_t at = 0; at < size; at += chunk) {
      const Bytes f = frame(ByteView(content).subspan(at, chunk), at);
      // Its head and the first bytes, most of the rest, the last bytes.
      for (const auto& [from, to] : {std::pair{std::size_t{0}, std::size_t{1016}},
                                      std::pair{std::size_t{1016}, f.size() - 1000}, std::pair{f.size() - 1000, f.size()}}) {
        boost::asio::write(s, boost::asio::buffer(f.data() + from, to - from));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
    }
    std::uint8_t ack = 0;
    boost::system::error_code ec;
    boost::asio::read(s, boost::asio::buffer(&ack, 1), ec);
    EXPECT_FALSE(ec) << chunk << ": " << ec.message();
    EXPECT_EQ(ack, 0x01) << chunk;
    EXPECT_EQ(read_all(temp), to_string(content)) << chunk;
  }
}

}  // namespace
}  // namespace hl::data_port
