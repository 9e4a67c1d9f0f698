#include "transfer/data_port/connection.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/crypto.hpp"
#include "core/deadline_sweep.hpp"
#include "core/global.hpp"
#include "transfer/data_port/bounded_queue.hpp"
#include "transfer/data_port/frame_guard.hpp"
#include "transfer/data_port/wire.hpp"
#include "lib/globals.hpp"
#include "lib/worker_pool.hpp"
#include "logging/console.hpp"
#include "pairing_session/frame_nonces.hpp"
#include "pairing_session/phone_presence.hpp"
#include "platform/file_io.hpp"
#include "platform/random.hpp"
#include "lib/text.hpp"
#include "server/lan_auth.hpp"
#include "server/lan_http.hpp"
#include "transfer/transfer_tables/incoming.hpp"
#include "transfer/transfer_tables/outgoing.hpp"

namespace hl::data_port {
namespace {

using server::RawConnection;
using Buffer = std::vector<std::uint8_t>;

Global<DataPortDeps>& deps_slot() {
  static Global<DataPortDeps> slot{default_data_port_deps()};
  return slot;
}

// Where a connection's lines go. Until it has proven itself (an upload's
// first frame that opens; a download never does) anyone at the phone's
// address may have made it, and its lines are summed up with the listener's,
// one a second per kind, so that a flood of made-up headers or resets costs
// a line a second, not a line each; from its proof on they are the phone's
// and are written at once.
class ConnectionLines {
 public:
  explicit ConnectionLines(RawConnection& connection) : connection_(connection) {}
  void say(const std::string& kind, std::string line) {
    if (proven_)
      err_line(line);
    else
      connection_.note_line(kind, std::move(line));
  }
  void proven() { proven_ = true; }

 private:
  RawConnection& connection_;
  bool proven_ = false;
};

// Frame buffers handed back and forth between a connection's two threads, so
// that a range of any length reuses a few buffers instead of allocating one
// per frame.
class BufferPool {
 public:
  Buffer take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return {};
    Buffer b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(Buffer b) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(b));
  }

 private:
  std::mutex mutex_;
  std::vector<Buffer> free_;  // guarded by mutex_
};

// The file side of the ranges: a range's reader (to the phone) or writer
// (from it) runs beside its connection on one of these workers, so disk and
// network overlap without a new thread per range. One worker per data-port
// place at most; grown on demand and kept.
constexpr std::size_t kFileSideWorkers = 64;

WorkerPool& file_side_pool() {
  static WorkerPool* pool = new WorkerPool("data-port file side", kFileSideWorkers);  // workers may outlive main
  return *pool;
}

// One range's file-side job, waited for before the range ends.
class FileSide {
 public:
  // Runs job on the file-side pool; the reason when no worker can take it.
  std::expected<void, std::string> start(std::function<void()> job) {
    auto ran = file_side_pool().run([this, job = std::move(job)] {
      job();
      std::lock_guard lock(mutex_);
      done_ = true;
      finished_.notify_all();
    });
    if (!ran) {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    return ran;
  }
  // For a side that gets no job: wait returns at once.
  void unused() {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  // Returns once the job has finished (at once when it could not start).
  void wait() {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return done_; });
  }
  ~FileSide() { wait(); }

 private:
  std::mutex mutex_;  // guards done_
  std::condition_variable finished_;
  bool done_ = false;
};

std::expected<TransferHeader, std::string> read_header(RawConnection& connection, const DataPortDeps& deps) {
  HeaderReader reader;
  // The listener's sweep closes the connection when the header is late,
  // which makes the blocked read return.
  connection.expect_header_within(deps.header_wait);
  std::optional<std::string> failure;
  while (!reader.done()) {
    auto n = connection.read_some(reader.want());
    if (!n) {
      failure = n.error();
      break;
    }
    if (*n == 0) {
      failure = "the connection ended before the " + std::to_string(kTransferHeaderSize) + "-byte transfer header";
      break;
    }
    reader.commit(*n);
  }
  if (failure && connection.closed_because()) return std::unexpected("no transfer header within " + duration_text(deps.header_wait));
  if (failure) return std::unexpected(*failure);
  return reader.header();
}

// ---- PC to phone ------------------------------------------------------------------

struct SealedFrame {
  Buffer frame;
  std::uint64_t offset = 0;  // of its first file byte
  std::uint64_t file_bytes = 0;
};
using ServeItem = std::variant<SealedFrame, std::string>;

// The nonces of one range, drawn by its sealing lanes in turn.
class SharedNonces {
 public:
  explicit SharedNonces(DownloadNonces nonces) : nonces_(nonces) {}
  Nonce12 next() {
    std::lock_guard lock(mutex_);
    return nonces_.next();
  }

 private:
  std::mutex mutex_;
  DownloadNonces nonces_;  // guarded by mutex_
};

// A range's sealing is split over lanes: lane k of n reads and seals the
// chunks k, k + n, k + 2n, ... into a queue of its own, and the connection
// takes the frames lane by lane, so they leave in file order. With two
// lanes the next frame is sealed while the kernel sends this one and the
// sealing of a frame costs no more than its send: one thread that reads and
// seals every frame is slower than a fast link. A range of one chunk has
// one lane.
constexpr std::size_t kSealLanes = 2;

struct SealLane {
  BoundedQueue<ServeItem> queue{kServeQueue / kSealLanes};
  FileSide side;
};

struct LaneStride {
  std::size_t lane = 0;
  std::size_t lanes = 1;
};

// The reader side of one lane: reads its chunks at their offsets, seals them
// and queues the frames; stops at the end of the range or the file, or when
// the transfer is paused or cancelled.
void serve_range_frames(platform::OpenFile& file, const std::string& transfer_id, const Key32& key,
                        SharedNonces& nonces, std::uint64_t offset, std::uint64_t length, LaneStride stride,
                        BoundedQueue<ServeItem>& queue, BufferPool& pool) {
  for (std::uint64_t index = stride.lane;; index += stride.lanes) {
    const std::uint64_t sent = index * kMaxSentChunk;
    if (sent >= length) break;
    if (transfer_tables::is_cancelled(transfer_id) || transfer_tables::is_paused(transfer_id)) break;
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length - sent, kMaxSentChunk));
    Buffer frame = pool.take();
    auto area = chunk_area(frame, chunk);
    std::size_t got = 0;
    while (got < chunk) {
      auto n = file.read_at(offset + sent + got, area.subspan(got));
      if (!n) {
        queue.push(n.error());
        queue.close();
        return;
      }
      if (*n == 0) break;
      got += *n;
    }
    if (got == 0) break;
    if (!seal_frame(frame, got, key, nonces.next(), offset + sent)) {
      queue.push(std::string("encrypt"));
      break;
    }
    if (!queue.push(SealedFrame{std::move(frame), offset + sent, got})) break;
    if (got < chunk) break;  // the file ended
  }
  queue.close();
}

std::expected<void, std::string> serve_range(RawConnection& connection, ConnectionLines& lines,
                                             const std::string& transfer_id, const std::filesystem::path& path,
                                             std::uint64_t offset, std::uint64_t length) {
  if (transfer_tables::is_cancelled(transfer_id) || transfer_tables::is_paused(transfer_id)) return {};
  const std::optional<Key32> key = E2E_SESSION_KEY.get();
  if (!key) {
    lines.say("TCP no key", "🔒 file serve rejected: no E2E session key");
    return {};
  }
  auto file = platform::OpenFile::open_for_reading(path);
  if (!file) return std::unexpected(file.error());
  // The frames carry this PC's mark, so that none of them is ever taken back
  // as upload data; the counter starts anywhere, so that no two ranges share
  // a nonce.
  Nonce12 start{};
  if (!platform::fill_random(start)) return std::unexpected(std::string("rng"));
  std::uint64_t counter = 0;
  for (int i = 0; i < 8; ++i) counter = counter << 8 | start[i];
  auto first_nonces = DownloadNonces::for_key(*key, counter);
  if (!first_nonces) return std::unexpected(std::string("encrypt"));
  SharedNonces nonces(*first_nonces);

  const std::size_t lanes = length > kMaxSentChunk ? kSealLanes : 1;
  BufferPool pool;
  std::array<SealLane, kSealLanes> lane;  // after what its jobs use: they are waited for first
  const auto stop_lanes = [&] {
    for (auto& l : lane) l.queue.close();
    for (auto& l : lane) l.side.wait();
  };
  for (std::size_t k = 0; k < kSealLanes; ++k) {
    if (k >= lanes) {
      lane[k].queue.close();
      lane[k].side.unused();
      continue;
    }
    auto started = lane[k].side.start([&, k] {
      serve_range_frames(*file, transfer_id, *key, nonces, offset, length, {k, lanes}, lane[k].queue, pool);
    });
    if (!started) {
      // The lanes after it never start: there is nothing of theirs to wait for.
      for (std::size_t later = k + 1; later < kSealLanes; ++later) lane[later].side.unused();
      stop_lanes();
      return std::unexpected("no worker for the file: " + started.error());
    }
  }
  std::optional<std::string> kept;
  // The connection comes from the address the phone last proved, but that
  // proves no presence: anyone there who saw the header can send it. Every
  // byte written counts as served, a range fetched again included.
  for (std::size_t k = 0;; k = (k + 1) % lanes) {
    auto item = lane[k].queue.pop();
    if (!item) break;
    if (auto* error = std::get_if<std::string>(&*item)) {
      kept = *error;
      break;
    }
    auto& frame = std::get<SealedFrame>(*item);
    if (auto w = connection.write_all(frame.frame); !w) {
      kept = w.error();
      break;
    }
    transfer_tables::add_served(transfer_id, transfer_tables::ByteOffset{frame.offset}, transfer_tables::ByteLength{frame.file_bytes});
    // A short frame is where the file ended: a later lane's frame (of a file
    // that grew meanwhile) would not follow on from it.
    const bool short_frame = frame.file_bytes < std::min<std::uint64_t>(offset + length - frame.offset, kMaxSentChunk);
    pool.give(std::move(frame.frame));
    if (short_frame) break;
  }
  stop_lanes();
  if (kept) return std::unexpected(*kept);
  return {};
}

// ---- phone to PC ------------------------------------------------------------------

struct OpenedChunk {
  Buffer frame;  // [nonce][chunk][tag]; the chunk opened in place
  std::size_t length = 0;
  std::uint64_t file_offset = 0;
};

// One opened chunk into its place in the file, its buffer back to the pool;
// false when the write failed.
bool write_chunk(platform::OpenFile& file, OpenedChunk& chunk, BufferPool& pool, transfer_tables::RangeList& written) {
  if (!file.write_at(chunk.file_offset, ByteView(chunk.frame).subspan(12, chunk.length))) return false;
  transfer_tables::add_received_range(written, chunk.file_offset, chunk.file_offset + chunk.length);
  pool.give(std::move(chunk.frame));
  return true;
}

// The writer side: writes the chunks where they belong, in arrival order,
// and stops at the first failed write. Returns the bytes written. Each
// kWritebackEvery bytes written are sent on to the device at once, so that
// the disk writes while the rest arrives instead of after it, and the page
// cache never holds a whole large upload waiting to be written.
transfer_tables::RangeList write_received_chunks(platform::OpenFile& file, BoundedQueue<OpenedChunk>& queue, BufferPool& pool) {
  transfer_tables::RangeList written;
  std::uint64_t pending_from = 0, pending = 0;
  while (auto chunk = queue.pop()) {
    const std::uint64_t at = chunk->file_offset, n = chunk->length;
    if (!write_chunk(file, *chunk, pool, written)) {
      queue.close();
      break;
    }
    if (pending == 0 || pending_from + pending != at) {
      pending_from = at;
      pending = 0;
    }
    pending += n;
    if (pending >= kWritebackEvery) {
      (void)file.start_writeback(pending_from, pending);
      pending = 0;
    }
  }
  return written;
}

// Where an upload range's opened chunks go: for a long range, a writer on
// the file side, so that the disk writes while the rest arrives; a short
// range is written by the connection's own thread: for its chunk or two,
// handing them to a worker and waiting for it costs more than letting disk
// and network overlap saves.
class RangeWriter {
 public:
  RangeWriter(platform::OpenFile& file, std::uint64_t length)
      : file_(file), by_worker_(length > kWrittenByTheConnection) {}
  RangeWriter(const RangeWriter&) = delete;
  RangeWriter& operator=(const RangeWriter&) = delete;

  // Starts the file side's writer, for a long range; the reason when no
  // worker can take it.
  std::expected<void, std::string> start() {
    if (!by_worker_) return {};
    side_.emplace();
    if (auto started = side_->start([this] { written_ = write_received_chunks(file_, queue_, pool_); }); !started)
      return std::unexpected("no worker for the file: " + started.error());
    return {};
  }
  // A buffer for the next frame to be read into.
  Buffer spare() { return pool_.take(); }
  // A frame's buffer that is not written, for another frame.
  void give_back(Buffer b) { pool_.give(std::move(b)); }
  // True when the file side's writer writes the chunks (a long range).
  bool by_worker() const { return by_worker_; }
  // An opened chunk to its place; false once nothing more is written (the
  // writer stopped, or the write here failed).
  bool deliver(OpenedChunk chunk) {
    if (side_) return queue_.push(std::move(chunk));
    return write_chunk(file_, chunk, pool_, written_);
  }
  // No more chunks come; returns once every one delivered is written, or
  // the writer stopped.
  void finish() {
    queue_.close();
    if (side_) side_->wait();
  }
  // The bytes written (read once finish returned).
  const transfer_tables::RangeList& written() const { return written_; }

 private:
  platform::OpenFile& file_;
  const bool by_worker_;
  BoundedQueue<OpenedChunk> queue_{kTakeQueue};
  BufferPool pool_;
  transfer_tables::RangeList written_;
  std::optional<FileSide> side_;  // last: its job uses the members above until it is waited for
};

// Why a frame from the phone is not taken: the kind its line is summed up
// under until the connection has proven itself, and the line.
struct FrameRefusal {
  std::string kind;
  std::string line;
};

// A read of a frame sleeps until this much of it has come: waking the
// reader costs the sender too, and a reader woken for every packet of a
// fast link spends most of its time being woken. At most half of what the
// frame still needs: a read takes what has come and then sleeps until the
// whole mark more has, so a mark above half could wait for bytes the phone
// never sends. Below kWakeAtLeast a read wakes for each packet again.
inline constexpr std::size_t kWakeFor = 256 * 1024;
inline constexpr std::size_t kWakeAtLeast = 16 * 1024;

std::size_t wake_mark(std::size_t wanted) {
  const std::size_t half = wanted / 2;
  return half < kWakeAtLeast ? 1 : std::min(half, kWakeFor);
}

// Reads until the reader reports a frame or a bad length field, and returns
// that event; nothing when the phone ended the range between frames (or
// inside a length field), the error when the connection was lost inside a
// frame (it loses that frame).
std::expected<std::optional<FrameReader::Event>, std::string> read_frame(RawConnection& connection,
                                                                        FrameReader& reader, std::size_t& wake_for) {
  FrameReader::Event event = FrameReader::Event::need_more;
  while (event == FrameReader::Event::need_more) {
    const auto want = reader.want();
    if (const std::size_t wake = wake_mark(want.size()); wake != wake_for) {
      wake_for = wake;
      connection.wake_for(wake);
    }
    auto n = connection.read_some(want);
    if (!n || *n == 0) {
      if (reader.in_length_field()) return std::nullopt;
      return std::unexpected(n ? std::string("the connection ended inside a frame") : n.error());
    }
    event = reader.commit(*n);
  }
  return event;
}

std::unexpected<FrameRefusal> refusal(std::string kind, std::string line) {
  return std::unexpected(FrameRefusal{std::move(kind), std::move(line)});
}

// A frame read whole and not opened yet: its buffer ([nonce][sealed chunk],
// maybe longer), its chunk's length and the file offset it is for.
struct ReadFrame {
  Buffer frame;
  std::size_t chunk = 0;
  std::uint64_t at = 0;

  Nonce12 nonce() const {
    Nonce12 n{};
    std::copy_n(frame.begin(), n.size(), n.begin());
    return n;
  }
  std::span<std::uint8_t> sealed() { return std::span(frame).subspan(12, chunk + kTagSize); }
};

// The first part of the proof a frame read whole must give, what its head
// alone shows, in this order: a length in bounds, not sealed by this PC, a
// chunk within what is left of the range (`room`). Returns the chunk's
// length. The rest of the proof (open_fresh_frame) opens it.
std::expected<std::size_t, FrameRefusal> check_frame_head(FrameReader::Event event, FrameReader& reader,
                                                          const OwnFrames& own, std::uint64_t room) {
  if (event == FrameReader::Event::bad_length)
    return refusal("TCP frame bad length", "🔒 file frame rejected: bad ct_len " + std::to_string(reader.ct_len()));
  if (own.sealed_here(reader.nonce()))
    return refusal("TCP frame sealed here", "🔒 file frame rejected: this PC sealed it (a download frame sent back)");
  const std::size_t chunk = reader.sealed().size() - kTagSize;
  if (chunk > room) return refusal("TCP frame past its range", "🔒 file frame rejected: its chunk runs past the range");
  return chunk;
}

// The rest of a frame's proof: opening under the session key at its offset,
// and a nonce never seen before under that key (which records it). The chunk
// is opened in place in the frame's buffer.
std::expected<void, FrameRefusal> open_fresh_frame(ReadFrame& frame, const Key32& key) {
  const Nonce12 nonce = frame.nonce();
  auto sealed = frame.sealed();
  if (!gcm_open_into(key, nonce, chunk_aad(frame.at), sealed, sealed.first(frame.chunk)))
    return refusal("TCP frame does not open", "🔒 file chunk failed to decrypt (bad key / tampered)");
  const auto seen = pairing_session::remember_frame_nonce(key, nonce);
  if (!seen) return refusal("TCP frame nonce memory", "🔒 file frame rejected: " + seen.error());
  if (*seen == pairing_session::FrameNonce::copy)
    return refusal("TCP frame copy", "🔒 file frame rejected: a copy of a frame already received");
  return {};
}

// The table's row "upload, a fresh frame opened": the connection is the
// phone's. It takes its range from every older connection for it (one its
// Wi-Fi left hanging), keeps its place from now on, and its lines are the
// phone's.
void take_proof(RawConnection& connection, ConnectionLines& lines, const std::string& range) {
  lines.proven();
  (void)connection.claim(range);
  connection.authenticated();
}

// What the frames of one upload range came to.
struct TakenFrames {
  transfer_tables::RangeList claimed;                   // the bytes this connection took on to write
  std::optional<std::string> failure;  // the connection was lost (inside a frame)
  bool refused = false;                // a frame was refused, with the line that says why
};

// Takes the frames read, in their order: each fresh frame proves the phone
// (the first one earns the connection its place), and its chunk, when no
// byte of it is received or being written already, goes to the writer. A
// copy of a frame proves nothing. The phone is present, counted again every
// kHeartbeatEvery bytes. Used by one thread at a time: the connection's for
// the first frame, then the opening lane's when there is one.
class FrameTaker {
 public:
  FrameTaker(RawConnection& connection, ConnectionLines& lines, const std::string& transfer_id, const Key32& key,
             const std::string& range, const DataPortDeps& deps, RangeWriter& writer)
      : connection_(connection), lines_(lines), transfer_id_(transfer_id), key_(key), range_(range), deps_(deps),
        writer_(writer) {}

  // False once no more frames are taken (this one refused, its chunk
  // overlapping or the transfer gone, the writer stopped).
  bool take(ReadFrame frame) {
    if (auto opened = open_fresh_frame(frame, key_); !opened) return refuse(opened.error());
    if (!proven_) {
      proven_ = true;
      take_proof(connection_, lines_, range_);
    }
    const std::uint64_t at = frame.at, end = frame.at + frame.chunk;
    const transfer_tables::ChunkClaim claim = transfer_tables::claim_chunk(transfer_id_, at, end);
    if (claim == transfer_tables::ChunkClaim::taken) {
      // The phone sending again what is already here: nothing to write.
      writer_.give_back(std::move(frame.frame));
      return true;
    }
    if (claim == transfer_tables::ChunkClaim::overlaps)
      return refuse({"TCP frame overlaps", "🔒 file frame rejected: part of its chunk is already received"});
    if (claim != transfer_tables::ChunkClaim::claimed) return false;
    transfer_tables::add_received_range(taken_.claimed, at, end);
    if (since_heartbeat_ >= kHeartbeatEvery) {
      since_heartbeat_ = 0;
      deps_.phone_seen();
    }
    since_heartbeat_ += frame.chunk;
    return writer_.deliver(OpenedChunk{std::move(frame.frame), frame.chunk, at});
  }
  // Summed up per reason until the connection has proven itself; false.
  bool refuse(const FrameRefusal& why) {
    lines_.say(why.kind, why.line);
    taken_.refused = true;
    return false;
  }
  bool proven() const { return proven_; }
  TakenFrames& taken() { return taken_; }

 private:
  RawConnection& connection_;
  ConnectionLines& lines_;
  const std::string& transfer_id_;
  const Key32& key_;
  const std::string& range_;
  const DataPortDeps& deps_;
  RangeWriter& writer_;
  TakenFrames taken_;
  bool proven_ = false;
  std::uint64_t since_heartbeat_ = kHeartbeatEvery;
};

// Frames read and waiting to be opened, in order, or the refusal that ends
// them.
using ReadItem = std::variant<ReadFrame, FrameRefusal>;
inline constexpr std::size_t kOpenQueue = 2;

// A long range's frames are opened and taken on a lane of the file side
// while the connection's thread reads the next ones: one thread that reads,
// opens and hands over every frame is slower than a fast link, and while it
// opens a frame it does not read. The first frame is taken by the
// connection itself, so that the connection has proven itself before a lane
// is asked for.
class OpeningLane {
 public:
  explicit OpeningLane(RawConnection& connection) : connection_(connection) {}
  OpeningLane(const OpeningLane&) = delete;
  OpeningLane& operator=(const OpeningLane&) = delete;

  // Starts taking frames with `taker`; false when no worker can take it
  // (the connection then takes them itself).
  bool start(FrameTaker& taker) {
    side_.emplace();
    if (side_->start([this, &taker] { run(taker); })) return true;
    side_.reset();
    return false;
  }
  // The next frame read, or the refusal that ends them; false once the lane
  // takes nothing more.
  bool push(ReadItem item) { return queue_.push(std::move(item)); }
  // No more frames come; returns once the lane has taken those it was given
  // or stopped. True when it stopped on its own.
  bool finish() {
    queue_.close();
    if (side_) side_->wait();
    return stopped_.load();
  }

 private:
  void run(FrameTaker& taker) {
    while (auto item = queue_.pop()) {
      const bool go_on = std::visit(
          [&](auto& it) {
            if constexpr (std::is_same_v<std::decay_t<decltype(it)>, ReadFrame>)
              return taker.take(std::move(it));
            else
              return taker.refuse(it);
          },
          *item);
      if (go_on) continue;
      // The connection's thread may be waiting for bytes the phone never
      // sends now: its read returns, as a read ends when a refusal stops
      // the range without a lane.
      stopped_ = true;
      queue_.close();
      connection_.stop_reading();
      break;
    }
  }

  RawConnection& connection_;
  BoundedQueue<ReadItem> queue_{kOpenQueue};
  std::atomic<bool> stopped_{false};
  std::optional<FileSide> side_;  // last: its job uses the members above until it is waited for
};

// Reads the range's frames one by one and hands each on to be taken (see
// FrameTaker), on an opening lane for a long range once the first frame
// has proven the connection.
TakenFrames take_frames(RawConnection& connection, ConnectionLines& lines, const std::string& transfer_id,
                        const Key32& key, const OwnFrames& own, std::uint64_t offset, std::uint64_t length,
                        const std::string& range, const DataPortDeps& deps, RangeWriter& writer) {
  FrameTaker taker(connection, lines, transfer_id, key, range, deps, writer);
  OpeningLane lane(connection);  // after the taker: its job uses it until it is waited for
  bool on_lane = false;
  FrameReader reader;
  std::uint64_t received = 0;
  std::optional<std::string> failure;
  std::size_t wake_for = 1;
  while (received < length) {
    auto event = read_frame(connection, reader, wake_for);
    if (!event) {
      failure = event.error();
      break;
    }
    if (!*event) break;  // the phone ended the range early
    const std::uint64_t at = offset + received;
    const auto chunk = check_frame_head(**event, reader, own, length - received);
    if (!chunk) {
      if (on_lane)
        (void)lane.push(chunk.error());
      else
        (void)taker.refuse(chunk.error());
      break;
    }
    received += *chunk;
    ReadFrame frame{reader.take_buffer(writer.spare()), *chunk, at};
    if (on_lane) {
      if (!lane.push(std::move(frame))) break;
      continue;
    }
    if (!taker.take(std::move(frame))) break;
    if (received < length && writer.by_worker() && taker.proven()) on_lane = lane.start(taker);
  }
  // A lane that stopped on its own stopped the reading too: what the read
  // said after that is not the range's end.
  const bool lane_stopped = on_lane && lane.finish();
  TakenFrames taken = std::move(taker.taken());
  if (failure && !lane_stopped) taken.failure = failure;
  return taken;
}

// The acknowledgement says the whole range is stored; a range cut short or
// refused gets none, and the phone sends it again.
std::expected<void, std::string> acknowledge_range(RawConnection& connection, const std::string& transfer_id,
                                                   platform::OpenFile& file, std::uint64_t offset,
                                                   std::uint64_t length, bool refused) {
  const std::optional<IncomingStream> now = transfer_tables::find_incoming(transfer_id);
  if (refused || !now || !transfer_tables::covers_range(now->received_ranges, offset, offset + length)) return {};
  const std::uint8_t ack = 0x01;
  if (auto w = connection.write_all(ByteView(&ack, 1)); !w) return std::unexpected(w.error());
  // The file is whole: the phone asks for its completion next, which waits
  // until it is on the device, so its data sets out now, while that request
  // is on its way.
  if (transfer_tables::covers_exactly(now->received_ranges, now->total_size)) (void)file.start_writeback();
  return {};
}

std::expected<void, std::string> take_range(RawConnection& connection, ConnectionLines& lines,
                                            const std::string& transfer_id, const IncomingStream& stream,
                                            transfer_tables::ByteOffset offset_in, transfer_tables::ByteLength length_in, const std::string& range,
                                            const DataPortDeps& deps) {
  const std::uint64_t offset = transfer_tables::value(offset_in);
  const std::uint64_t length = value(length_in);
  // Nothing may land outside the announced file: a range that reaches past
  // its size is refused whole.
  if (!transfer_tables::range_end_within(offset_in, length_in, stream.total_size)) {
    lines.say("TCP range rejected", "🔒 file range rejected: " + printable(transfer_id) + " offset " + std::to_string(offset) +
             " length " + std::to_string(length) + " reaches past its " + std::to_string(stream.total_size) + " bytes");
    return {};
  }
  auto file = platform::OpenFile::open_for_writing(stream.temp_path, /*create=*/false);
  if (!file) return std::unexpected(file.error());
  const std::optional<Key32> key = E2E_SESSION_KEY.get();
  if (!key) {
    lines.say("TCP no key", "🔒 file receive rejected: no E2E session key");
    return {};
  }
  auto own = OwnFrames::for_key(*key);
  if (!own) return std::unexpected(own.error());

  RangeWriter writer(*file, length);
  if (auto started = writer.start(); !started) return std::unexpected(started.error());
  const TakenFrames taken =
      take_frames(connection, lines, transfer_id, *key, *own, offset, length, range, deps, writer);
  writer.finish();
  // A connection lost inside a frame records nothing; its bytes are open to
  // the phone's next try.
  (void)transfer_tables::finish_claims(transfer_id, taken.claimed, taken.failure ? transfer_tables::RangeList{} : writer.written());
  if (taken.failure) return std::unexpected(*taken.failure);
  return acknowledge_range(connection, transfer_id, *file, offset, length, taken.refused);
}

}  // namespace

DataPortDeps default_data_port_deps() {
  DataPortDeps d;
  d.phone_seen = [] {
    phone_presence::phone_seen({.proof = phone_presence::Proof::data_frame, .at = unix_seconds_now()});
  };
  return d;
}

DataPortDeps data_port_deps() { return deps_slot().get(); }
void set_data_port_deps(DataPortDeps deps) { deps_slot().set(std::move(deps)); }

namespace {

std::expected<void, std::string> run_connection(RawConnection& connection, ConnectionLines& lines) {
  // Ranges go to and come from the phone's address alone: another gets not
  // a byte, and its connection ends before it could hold anything.
  const std::optional<std::string> phone = phone_presence::proven_address();
  if (!phone || server::peer_address(connection.peer()) != *phone) {
    lines.say("TCP not the phone", "🔒 TCP connection from " + connection.peer() +
                                       " refused: not the address the paired phone last proved");
    return {};
  }
  const DataPortDeps deps = data_port_deps();
  auto header = read_header(connection, deps);
  if (!header) return std::unexpected(header.error());
  connection.header_received();

  // The phone moves several ranges of one file at once, so the range is the
  // tag, not the id. A download's newest request takes its range over at
  // once from the older ones (the phone's retry after a blip wins, from the
  // same address or a new one); an upload takes its range by its first
  // fresh frame, so that a copy of its header takes nothing from the phone's
  // connection. See the table in connection.hpp.
  const std::string range = header->transfer_id + "@" + std::to_string(transfer_tables::value(header->offset));
  if (auto path = transfer_tables::queued_file(header->transfer_id)) {
    (void)connection.claim(range);
    return serve_range(connection, lines, header->transfer_id, *path, value(header->offset), value(header->length));
  }
  if (auto stream = transfer_tables::find_incoming(header->transfer_id)) {
    connection.expect_proof();
    return take_range(connection, lines, header->transfer_id, *stream, header->offset, header->length, range, deps);
  }
  lines.say("TCP unknown transfer", "⚠️ TCP range for unknown transfer " + printable(header->transfer_id));
  return {};
}

}  // namespace

std::expected<void, std::string> handle_data_connection(RawConnection& connection) {
  ConnectionLines lines(connection);
  return run_connection(connection, lines);
}

void data_connection_task(std::unique_ptr<RawConnection> connection) {
  ConnectionLines lines(*connection);
  if (auto r = run_connection(*connection, lines); !r) lines.say("TCP conn error", "⚠️ TCP conn error: " + r.error());
  connection->close();
}

}  // namespace hl::data_port
