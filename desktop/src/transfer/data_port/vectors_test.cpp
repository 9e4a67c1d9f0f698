// The data port's fixed vectors, made by tools/phone with its own
// cryptography (tests/vectors/phone_vectors.json, "data_port"): the desktop
// reads the phone's headers and frames, and seals the same chunk with the same
// nonce at the same offset to the same bytes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "transfer/data_port/wire.hpp"

namespace hl::data_port {
namespace {

// Takes two digits per byte; an odd digit at the end is dropped, so "0a1" gives the single byte
// 0x0a.
Bytes from_hex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Looks under HL_SOURCE_DIR, or under the working directory when the variable is not set. A parse
// failure is recorded as a failed expectation and a null value comes back.
nlohmann::ordered_json vectors() {
  const char* root = std::getenv("HL_SOURCE_DIR");
  std::ifstream in(std::filesystem::path(root ? root : ".") / "tests" / "vectors" / "phone_vectors.json");
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = parse_json(text.str());
  EXPECT_TRUE(parsed) << "the vectors file does not parse";
  return parsed ? (*parsed)["data_port"] : nlohmann::ordered_json();
}

TEST(DataPortVectors, HeadersFromThePhone) {
  const auto v = vectors();
  ASSERT_TRUE(v["headers"].is_array());
  ASSERT_GE(v["headers"].size(), 3u);
  for (const auto& h : v["headers"]) {
    const Bytes bytes = from_hex(h["hex"].get<std::string>());
    // The fixed-size span below is built from a bare pointer, so the size must be settled first.
    ASSERT_EQ(bytes.size(), kTransferHeaderSize);
    const TransferHeader got = decode_transfer_header(std::span<const std::uint8_t, kTransferHeaderSize>(bytes.data(), kTransferHeaderSize));
    EXPECT_EQ(got.transfer_id, h["transfer_id"].get<std::string>());
    EXPECT_EQ(transfer_tables::value(got.offset), h["offset"].get<std::uint64_t>());
    EXPECT_EQ(transfer_tables::value(got.length), h["length"].get<std::uint64_t>());
    // Encoding pads with spaces, so equal bytes also need the phone to pad its ids that way: a tab
    // would be trimmed on reading but come back as a space.
    const auto ours = encode_transfer_header(got);
    EXPECT_EQ(Bytes(ours.begin(), ours.end()), bytes);
  }
}

TEST(DataPortVectors, FramesFromThePhoneOpenAndOursMatchThem) {
  const auto v = vectors();
  const Bytes key_bytes = from_hex(v["session_key_hex"].get<std::string>());
  ASSERT_EQ(key_bytes.size(), 32u);
  Key32 key{};
  std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
  Bytes stream;
  for (const auto& f : v["upload"]["frames"]) {
    const Bytes frame = from_hex(f["frame_hex"].get<std::string>());
    // Joined without separators: the reader below has to find each frame's end from its ct_len
    // alone.
    stream.insert(stream.end(), frame.begin(), frame.end());
    const Bytes chunk = from_hex(f["chunk_hex"].get<std::string>());
    const Bytes nonce_bytes = from_hex(f["nonce_hex"].get<std::string>());
    Nonce12 nonce{};
    std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
    std::vector<std::uint8_t> ours;
    auto area = chunk_area(ours, chunk.size());
    std::copy(chunk.begin(), chunk.end(), area.begin());
    ASSERT_TRUE(seal_frame(ours, chunk.size(), key, nonce, f["offset"].get<std::uint64_t>()));
    EXPECT_EQ(ours, frame);
  }
  FrameReader reader;
  std::uint64_t at = v["upload"]["offset"].get<std::uint64_t>();
  std::size_t index = 0;
  ByteView rest(stream);
  while (!rest.empty()) {
    auto [n, event] = reader.feed(rest);
    rest = rest.subspan(n);
    // feed gets all that is left but stops after one frame, so n covers just that frame; need_more
    // here would mean a stream cut short.
    ASSERT_EQ(event, FrameReader::Event::frame);
    auto sealed = reader.sealed();
    auto plain = sealed.first(sealed.size() - kTagSize);
    // Opened in place, since plain is the front of sealed. The position in the file goes in as
    // associated data, so it must advance by plaintext bytes, not frame bytes.
    ASSERT_TRUE(gcm_open_into(key, reader.nonce(), chunk_aad(at), sealed, plain));
    EXPECT_EQ(Bytes(plain.begin(), plain.end()), from_hex(v["upload"]["frames"][index]["chunk_hex"].get<std::string>()));
    at += plain.size();
    ++index;
    // Without this the reader would keep reporting the same frame and take no bytes.
    reader.next_frame();
  }
  EXPECT_EQ(index, 3u);
  EXPECT_EQ(at, v["upload"]["offset"].get<std::uint64_t>() + v["upload"]["length"].get<std::uint64_t>());
}

}  // namespace
}  // namespace hl::data_port
