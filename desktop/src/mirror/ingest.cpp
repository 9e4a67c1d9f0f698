#include "mirror/ingest.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "logging/console.hpp"
#include "mirror/audio.hpp"
#include "mirror/feature.hpp"
#include "mirror/frames.hpp"
#include "mirror/session.hpp"
#include "mirror/viewer.hpp"
#include "server/lan_auth.hpp"

namespace hl::mirror {
namespace {

// Reads go through a staging buffer of this size; a payload larger than
// what is left of it is read straight into its own buffer.
constexpr std::size_t kStagingSize = 64 * 1024;
constexpr auto kCountersEvery = std::chrono::seconds(5);

// The silence a connection is allowed while its phone says the stream is
// paused: longer than the session's own limit, so that the watchdog (which
// then closes the connection) decides.
constexpr std::chrono::milliseconds kPausedSilence = kPausedSilenceLimit + std::chrono::seconds(10);

std::string head_hex(const std::vector<std::uint8_t>& payload) {
  std::string out;
  char hex[4];
  for (std::size_t i = 0; i < payload.size() && i < 8; ++i) {
    std::snprintf(hex, sizeof hex, i == 0 ? "%02x" : " %02x", payload[i]);
    out += hex;
  }
  return out;
}

struct Staging {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kStagingSize);
  std::size_t begin = 0;
  std::size_t end = 0;
  ByteView pending() const { return ByteView(bytes).subspan(begin, end - begin); }
};

// What one read gave: bytes, the end of the stream, or an error.
enum class ReadEnd { more, eof, error };

struct Streaming {
  std::uint64_t number = 0;
  std::chrono::steady_clock::time_point counters_at;
  std::uint64_t video = 0, audio = 0, heartbeats = 0, video_total = 0;
  std::size_t last_video_size = 0;
};

void handle_frame(MirrorFeature& mirror, Frame frame, Streaming& s) {
  note_mirror_frame(mirror);
  switch (static_cast<FrameType>(frame.type)) {
    case FrameType::video: {
      ++s.video;
      ++s.video_total;
      s.last_video_size = frame.payload.size();
      if (s.video_total == 1)
        out_line("📺 FIRST video frame: " + std::to_string(frame.payload.size()) + " bytes, head [" +
                 head_hex(frame.payload) + "] (expect 00 00 00 01 AnnexB)");
      // The payload becomes the one shared buffer every viewer reads: moved, not copied.
      auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(frame.payload));
      (void)mirror.MIRROR_FRAMES.send(MirrorFrame{MirrorFrame::Video{std::move(bytes)}});
      break;
    }
    case FrameType::audio:
      ++s.audio;
      push_mirror_audio(mirror, frame.payload);
      break;
    case FrameType::metadata: {
      std::string text = to_string(frame.payload);
      if (!is_valid_utf8(text)) break;
      out_line("📺 metadata: " + strip_control_characters(text));
      if (auto m = read_record<MirrorMetadata>(text)) apply_mirror_metadata(mirror, *m);
      (void)mirror.MIRROR_FRAMES.send(MirrorFrame{MirrorFrame::Text{std::move(text)}});
      break;
    }
    case FrameType::heartbeat:
      ++s.heartbeats;
      break;
    case FrameType::phone_log: {
      const std::string text = to_string(frame.payload);
      if (is_valid_utf8(text)) out_line("📱[ext] " + strip_control_characters(text));
      break;
    }
    default:
      break;
  }
  const auto now = mirror_monotonic_now(mirror);
  if (now - s.counters_at >= kCountersEvery) {
    s.counters_at = now;
    out_line("📺 rx/5s: video=" + std::to_string(s.video) + " (last " + std::to_string(s.last_video_size) +
             " B) audio=" + std::to_string(s.audio) + " hb=" + std::to_string(s.heartbeats) +
             " viewers=" + std::to_string(mirror.MIRROR_FRAMES.receiver_count()));
    s.video = s.audio = s.heartbeats = 0;
  }
}

// Why this connection should stop before its next frame.
bool should_stop(const MirrorFeature& mirror, std::uint64_t number) {
  return mirror.MIRROR_STOP.get() || !mirror_session_is(mirror, number);
}

}  // namespace

void IngestStreams::add(std::uint64_t number, server::RawConnection& conn) {
  std::lock_guard lock(mutex_);
  open_[number] = &conn;
}

void IngestStreams::remove(std::uint64_t number) {
  std::lock_guard lock(mutex_);
  open_.erase(number);
}

void IngestStreams::wake(const std::function<bool(std::uint64_t)>& lost) {
  std::lock_guard lock(mutex_);
  for (const auto& [number, conn] : open_)
    if (lost(number)) conn->stop_reading();
}

void close_streams_without_session(MirrorFeature& mirror) {
  mirror.ingest.streams.wake([&](std::uint64_t number) { return should_stop(mirror, number); });
}

std::string strip_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) continue;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

namespace {

std::expected<ReadEnd, std::string> read_into(server::RawConnection& conn, std::span<std::uint8_t> out, std::size_t& got) {
  auto n = conn.read_some(out);
  if (!n) return std::unexpected(n.error());
  got = *n;
  return *n == 0 ? ReadEnd::eof : ReadEnd::more;
}

// The authentication line; none when the connection ended or failed first,
// or the line ran too long.
std::optional<std::string> read_auth_line(const MirrorFeature& mirror, server::RawConnection& conn,
                                          Staging& staging) {
  AuthLineReader line;
  // The listener's sweep closes the connection when the line has not come
  // in time, which makes the blocked read return.
  conn.expect_header_within(mirror.LIMITS.auth_timeout);
  while (line.state() == AuthLineReader::State::reading) {
    if (staging.begin == staging.end) {
      std::size_t got = 0;
      auto r = read_into(conn, staging.bytes, got);
      if (!r) {
        // Anyone on the LAN can open and reset connections by the
        // thousand: a line about one that proved nothing is summed up.
        conn.note_line("Mirror failed unproven", "⚠️ Mirror connection from " + conn.peer() +
                                                     " failed before it authenticated: " + r.error());
        return std::nullopt;
      }
      if (*r == ReadEnd::eof) return std::nullopt;
      staging.begin = 0;
      staging.end = got;
    }
    staging.begin += line.feed(staging.pending());
  }
  if (line.state() == AuthLineReader::State::too_long) return std::nullopt;
  return std::string(line.line());
}

// Checks the authentication line and answers it. The phone's name when it
// is admitted (it keeps its place at the listener); none when it was
// refused, or an error when the answer could not be written.
std::expected<std::optional<std::string>, std::string> admit(server::RawConnection& conn, std::string_view text,
                                                             const std::string& pc_id) {
  const std::optional<AuthLine> auth = parse_auth_line(text);
  if (!auth) {
    (void)conn.write_all(as_bytes(kReplyBadAuth));
    return std::nullopt;
  }
  std::optional<std::string> token;
  if (auth->jwt.starts_with("hl1.")) token = auth->jwt;
  auto pairing = server::check_lan_token(token, auth->device_uuid, pc_id, std::nullopt, "", conn.peer());
  if (!pairing) {
    (void)conn.write_all(as_bytes(kReplyUnauthorized));
    return std::nullopt;
  }
  conn.header_received();
  conn.authenticated();
  if (auto w = conn.write_all(as_bytes(kReplyReady)); !w) return std::unexpected(w.error());
  return auth->device_name.value_or(pairing->device_name);
}

// The next whole frame; none when the stream ended or failed (`ended`) or
// lost its framing (`desync`).
std::optional<Frame> next_frame(server::RawConnection& conn, Staging& staging, FrameReader& frames, ReadEnd& ended,
                                bool& desync) {
  std::optional<Frame> frame;
  while (!frame && !desync && ended == ReadEnd::more) {
    if (staging.begin < staging.end) {
      auto step = frames.feed(staging.pending());
      staging.begin += step.used;
      if (step.desync) {
        err_line("📺 mirror: desync (type=" + std::to_string(step.desync->type) +
                 " len=" + std::to_string(step.desync->length) + ") - closing");
        desync = true;
      }
      frame = std::move(step.frame);
      continue;
    }
    std::size_t got = 0;
    std::expected<ReadEnd, std::string> r;
    if (frames.payload_left() >= staging.bytes.size()) {
      // A large payload: straight into its own buffer.
      r = read_into(conn, frames.payload_space(), got);
      if (r && *r == ReadEnd::more) frame = std::move(frames.commit(got).frame);
    } else {
      r = read_into(conn, staging.bytes, got);
      staging.begin = 0;
      staging.end = r && *r == ReadEnd::more ? got : 0;
    }
    ended = r ? *r : ReadEnd::error;
  }
  return frame;
}

struct StreamEnd {
  ReadEnd ended = ReadEnd::more;
  bool stopped = false;  // the phone was told to stop
};

// Publishes the session's frames until the stream ends or the session
// does, which the phone is told.
StreamEnd stream_frames(MirrorFeature& mirror, server::RawConnection& conn, Staging& staging, Streaming& s) {
  FrameReader frames;
  StreamEnd end;
  bool paused = false;
  while (end.ended == ReadEnd::more) {
    if (should_stop(mirror, s.number)) {
      (void)conn.write_all(as_bytes(kStopCommand));
      end.stopped = true;
      break;
    }
    bool desync = false;
    std::optional<Frame> frame = next_frame(conn, staging, frames, end.ended, desync);
    if (desync) break;
    if (!frame) {
      // The stream ended or failed; one woken because its session ended is
      // told to stop all the same.
      if (should_stop(mirror, s.number)) {
        (void)conn.write_all(as_bytes(kStopCommand));
        end.stopped = true;
      }
      break;
    }
    const bool metadata = frame->type == static_cast<std::uint8_t>(FrameType::metadata);
    // A frame that arrives after this connection lost its session is not
    // published: the newer stream alone reaches the viewers.
    {
      std::lock_guard hand_on(mirror.ingest.HAND_ON);
      end.stopped = should_stop(mirror, s.number);
      if (!end.stopped) handle_frame(mirror, std::move(*frame), s);
    }
    if (end.stopped) {
      (void)conn.write_all(as_bytes(kStopCommand));
      break;
    }
    if (metadata && mirror_session_paused(mirror, s.number) != paused) {
      // A paused phone may send nothing for as long as the session allows.
      paused = !paused;
      conn.allow_silence(paused ? kPausedSilence : std::chrono::milliseconds(0));
    }
  }
  return end;
}

void end_stream(MirrorFeature& mirror, const StreamEnd& end, const Streaming& s) {
  if (end.stopped) {
    // A stop request ends the session; a connection that was taken over or
    // whose session already ended leaves the session as it is.
    if (mirror.MIRROR_STOP.get()) end_mirror_session(mirror);
  } else if (end.ended == ReadEnd::eof && mirror.ingest.MIRROR_SESSION_COUNTER.load() == s.number) {
    out_line("📺 Mirror stream closed by the phone - ending the session now");
    end_mirror_session(mirror);
  } else if (mirror.MIRROR_STOP.get()) {
    end_mirror_session(mirror);
  }
}

}  // namespace

std::expected<void, std::string> handle_mirror_connection(MirrorFeature& mirror, server::RawConnection& conn,
                                                          const std::string& pc_id) {
  Staging staging;
  const std::optional<std::string> line = read_auth_line(mirror, conn, staging);
  if (!line) return {};
  auto admitted = admit(conn, *line, pc_id);
  if (!admitted) return std::unexpected(admitted.error());
  if (!*admitted) return {};

  Streaming s;
  {
    std::lock_guard hand_on(mirror.ingest.HAND_ON);
    mirror.MIRROR_STOP.set(false);
    s.number = ++mirror.ingest.MIRROR_SESSION_COUNTER;
    start_mirror_session(mirror, s.number, **admitted);
    mirror.ingest.streams.add(s.number, conn);
    close_streams_without_session(mirror);  // the connection this one took over from
  }
  struct Unlisted {
    IngestStreams& streams;
    std::uint64_t number;
    ~Unlisted() { streams.remove(number); }
  } unlisted{mirror.ingest.streams, s.number};
  s.counters_at = mirror_monotonic_now(mirror);

  end_stream(mirror, stream_frames(mirror, conn, staging, s), s);
  conn.close();
  return {};
}

void mirror_connection_task(MirrorFeature& mirror, std::unique_ptr<server::RawConnection> conn,
                            const std::string& pc_id) {
  if (auto r = handle_mirror_connection(mirror, *conn, pc_id); !r) err_line("⚠️ Mirror conn error: " + r.error());
  conn->close();
}

}  // namespace hl::mirror
