// The mirror ingest's frames on any bytes: the stream read whole and read in
// pieces (the first byte picks the piece size) must give the same frames and
// the same desync; each frame then goes through what the ingest does with its
// type: the audio decoder, the metadata reader and the console text filter.

#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/records.hpp"
#include "mirror/audio.hpp"
#include "mirror/frames.hpp"
#include "mirror/ingest.hpp"

namespace {

struct Read {
  std::vector<std::pair<std::uint8_t, hl::Bytes>> frames;
  std::optional<std::pair<std::uint8_t, std::uint32_t>> desync;
};

Read read_in_pieces(hl::ByteView in, std::size_t piece) {
  hl::mirror::FrameReader reader;
  Read out;
  while (!in.empty() && !out.desync) {
    const hl::ByteView part = in.first(std::min(piece, in.size()));
    auto step = reader.feed(part);
    if (step.frame) out.frames.emplace_back(step.frame->type, std::move(step.frame->payload));
    if (step.desync) out.desync = std::pair{step.desync->type, step.desync->length};
    if (step.used == 0 && !step.frame && !step.desync) std::abort();  // no progress
    in = in.subspan(step.used);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const hl::ByteView stream(data + 1, size - 1);
  const Read whole = read_in_pieces(stream, stream.size() + 1);
  const Read pieces = read_in_pieces(stream, std::size_t{data[0]} % 17 + 1);
  if (whole.frames != pieces.frames || whole.desync != pieces.desync) std::abort();
  for (const auto& [type, payload] : whole.frames) {
    if (payload.size() > hl::mirror::kMaxFramePayload) std::abort();
    if (type == 2) {
      if (auto chunk = hl::mirror::decode_mirror_audio(payload)) {
        if (chunk->samples.empty() || chunk->samples.size() % 2 != 0) std::abort();
        for (float s : chunk->samples)
          if (s < -1.0f || s >= 1.0f) std::abort();
      }
    } else if (type == 3 || type == 5) {
      const std::string text = hl::to_string(payload);
      if (!hl::is_valid_utf8(text)) continue;
      if (type == 3) (void)hl::read_record<hl::MirrorMetadata>(text);
      for (unsigned char c : hl::mirror::strip_control_characters(text))
        if (c < 0x20 || c == 0x7f) std::abort();
    }
  }
  return 0;
}
