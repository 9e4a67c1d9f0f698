#include "platform/file_version.hpp"

#include <cstring>
#include <fstream>
#include <vector>

namespace hl::platform {

namespace {

constexpr std::size_t kBlockBytes = 52;
// The signature and structure version the block starts with, kept inverted:
// the reader's own constant must not look like a block in the program that
// holds the reader.
const volatile unsigned char kInvertedSignature[8] = {0x42, 0xFB, 0x10, 0x01, 0xFF, 0xFF, 0xFE, 0xFF};

std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

}  // namespace

std::optional<FileVersion> read_file_version(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // Read in pieces that overlap by one block, so that a block across two
  // pieces is still found.
  constexpr std::size_t kPiece = 1 << 20;
  unsigned char kSignature[8];
  for (std::size_t i = 0; i < sizeof kSignature; ++i) kSignature[i] = static_cast<unsigned char>(~kInvertedSignature[i]);
  std::vector<unsigned char> buf(kPiece + kBlockBytes);
  std::size_t kept = 0;
  while (in) {
    in.read(reinterpret_cast<char*>(buf.data() + kept), static_cast<std::streamsize>(kPiece));
    const std::size_t have = kept + static_cast<std::size_t>(in.gcount());
    for (std::size_t i = 0; i + sizeof kSignature <= have; ++i) {
      if (buf[i] != kSignature[0] || std::memcmp(&buf[i], kSignature, sizeof kSignature) != 0) continue;
      if (i + kBlockBytes > have) break;  // cut off: the next piece holds it, or the file ends
      const std::uint32_t ms = le32(&buf[i + 8]);
      const std::uint32_t ls = le32(&buf[i + 12]);
      return FileVersion{static_cast<std::uint16_t>(ms >> 16), static_cast<std::uint16_t>(ms & 0xFFFF),
                         static_cast<std::uint16_t>(ls >> 16), static_cast<std::uint16_t>(ls & 0xFFFF)};
    }
    if (have < kBlockBytes) {
      kept = have;
      if (!in) break;
      continue;
    }
    kept = kBlockBytes - 1;
    std::memmove(buf.data(), buf.data() + have - kept, kept);
  }
  return std::nullopt;
}

}  // namespace hl::platform
