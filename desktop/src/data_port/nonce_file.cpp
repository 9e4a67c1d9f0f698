/*
 * Turns the nonce memory of one key into a file of fixed size and back. A new key's file is
 * encoded whole and put in place atomically, then opened; after that each frame changes only its
 * 12-byte slot and the next-slot field. Reading checks size, leading bytes, version and counts
 * before anything is copied out, so callers can index with the result. The offsets in the encoder,
 * the reader and the in-place write must agree.
 */
#include "data_port/nonce_file.hpp"

#include <algorithm>
#include <cstring>

#include "core/crypto.hpp"
#include "platform/files.hpp"

namespace hl::transfer {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::uint8_t, 4> kMagic{'H', 'L', 'F', 'N'};
// The reader accepts this value alone; a file with another one is an error, not an empty memory,
// and the caller then takes no frames under the key.
constexpr std::uint32_t kVersion = 1;
// Changing this text changes the fingerprint of every key, so existing files would look like
// another key's and their nonces would be dropped.
constexpr std::string_view kFingerprintInfo = "harborlume data-port nonce memory";

void put_u32(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32(const Bytes& in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | in[at + i];
  return v;
}

// Expects at most kRetiredKeys fingerprints, since a 17th would land on the first slot at 288.
// Whatever is not filled stays zero, which reads back as empty.
Bytes encode(const NonceRecords& r) {
  Bytes out(kNonceFileSize, 0);
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  put_u32(out, 4, kVersion);
  std::copy(r.key.begin(), r.key.end(), out.begin() + 8);
  put_u32(out, 24, r.next);
  put_u32(out, 28, static_cast<std::uint32_t>(r.retired.size()));
  for (std::size_t i = 0; i < r.retired.size(); ++i)
    std::copy(r.retired[i].begin(), r.retired[i].end(), out.begin() + 32 + 16 * i);
  for (std::size_t i = 0; i < r.slots.size(); ++i)
    std::copy(r.slots[i].begin(), r.slots[i].end(), out.begin() + kNonceSlotsAt + 12 * i);
  return out;
}

}  // namespace

std::expected<KeyFingerprint, std::string> fingerprint_of(const Key32& key) {
  auto okm = hkdf_sha256({}, key, as_bytes(kFingerprintInfo), 16);
  if (!okm) return std::unexpected(okm.error());
  KeyFingerprint f{};
  std::copy_n(okm->begin(), f.size(), f.begin());
  return f;
}

std::expected<std::optional<NonceRecords>, std::string> read_nonce_file(const fs::path& path) {
  std::error_code ec;
  // The link itself is examined, so a dangling link does not count as a missing file and goes on
  // to the read. Only a true absence gives an empty result, which lets the caller start a new
  // memory.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return std::optional<NonceRecords>();
  auto bytes = platform::read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  const Bytes& b = *bytes;
  if (b.size() != kNonceFileSize || !std::equal(kMagic.begin(), kMagic.end(), b.begin()) || get_u32(b, 4) != kVersion)
    return std::unexpected(std::string("it is not a memory of frame nonces this version wrote"));
  NonceRecords r;
  std::copy_n(b.begin() + 8, r.key.size(), r.key.begin());
  r.next = get_u32(b, 24);
  const std::uint32_t retired = get_u32(b, 28);
  // The caller uses next as an index into the ring, so 65535 is the highest allowed; the limit on
  // retired keeps the copies below within the header.
  if (r.next >= kRememberedFrameNonces || retired > kRetiredKeys)
    return std::unexpected(std::string("its counts are out of range"));
  r.retired.resize(retired);
  for (std::size_t i = 0; i < retired; ++i) std::copy_n(b.begin() + 32 + 16 * i, 16, r.retired[i].begin());
  r.slots.resize(kRememberedFrameNonces);
  for (std::size_t i = 0; i < kRememberedFrameNonces; ++i)
    std::copy_n(b.begin() + kNonceSlotsAt + 12 * i, 12, r.slots[i].begin());
  return std::optional<NonceRecords>(std::move(r));
}

std::expected<NonceFile, std::string> NonceFile::create(const fs::path& path, const NonceRecords& records) {
  if (auto made = platform::make_private_dirs(path.parent_path()); !made) return std::unexpected(made.error());
  const platform::AtomicWriteOptions secret{.mode = fs::perms::owner_read | fs::perms::owner_write};
  if (auto written = platform::write_file_atomic(path, ByteView(encode(records)), secret); !written)
    return std::unexpected(written.error());
  // Opened only after the atomic write, so that the handle refers to the file now at the path.
  return reopen(path);
}

std::expected<NonceFile, std::string> NonceFile::reopen(const fs::path& path) {
  // Without creation, a file that has vanished is an error instead of an empty one lacking its
  // header.
  auto file = platform::OpenFile::open_for_writing(path, /*create=*/false);
  if (!file) return std::unexpected(file.error());
  return NonceFile(std::move(*file));
}

std::expected<void, std::string> NonceFile::write(std::uint32_t slot, const Nonce12& nonce, std::uint32_t next) {
  // The nonce first: a stop between the two writes leaves it remembered, and
  // the slot is merely reused one frame early.
  if (auto w = file_.write_at(kNonceSlotsAt + std::uint64_t{12} * slot, ByteView(nonce)); !w) return w;
  std::array<std::uint8_t, 4> n{};
  for (int i = 0; i < 4; ++i) n[i] = static_cast<std::uint8_t>(next >> (8 * i));
  return file_.write_at(24, ByteView(n));
}

std::expected<void, std::string> NonceFile::sync() { return file_.sync(); }

}  // namespace hl::transfer
