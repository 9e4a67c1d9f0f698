#pragma once

// The file that keeps the nonces of the phone's upload frames with the
// session key they came under, so that a restart forgets none of them: the
// key survives a restart (it is derived again from the saved pairing), and a
// frame captured before it would open again after it. One record per frame,
// written in place as the frame is taken; the whole file written anew
// (through a temporary file and a rename, mode 0600) when it is made for a
// key.
//
// Layout, little-endian (kNonceFileSize bytes):
//   0    "HLFN" and the version, u32 (1)
//   8    the key's fingerprint (16 bytes; the key itself is never written)
//   24   the slot the next nonce goes to, u32
//   28   how many retired fingerprints follow, u32 (at most kRetiredKeys)
//   32   kRetiredKeys fingerprints of keys whose nonces this file no longer
//        holds, oldest first
//   288  kRememberedFrameNonces slots of 12 bytes, a ring; all zero is empty

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "platform/file_io.hpp"

namespace hl::transfer {

// How many nonces of the phone's frames are remembered under one session
// key; the oldest is forgotten first. At the 2 MiB frames the phone sends,
// 128 GiB of uploads: past that, a copy of a frame older than the last
// 65,536 is no longer recognised (a line says when the memory first wraps).
inline constexpr std::size_t kRememberedFrameNonces = std::size_t{1} << 16;
// Keys whose memory was given up for a newer key's; a key among them that
// comes back finds its frames' nonces gone, and none of its frames is taken.
inline constexpr std::size_t kRetiredKeys = 16;

using KeyFingerprint = std::array<std::uint8_t, 16>;

// What stands for a session key in the file.
std::expected<KeyFingerprint, std::string> fingerprint_of(const Key32& key);

struct NonceRecords {
  KeyFingerprint key{};
  std::uint32_t next = 0;               // the slot the next nonce goes to
  std::vector<KeyFingerprint> retired;  // oldest first, at most kRetiredKeys
  std::vector<Nonce12> slots;           // kRememberedFrameNonces; all zero is empty
};

inline constexpr std::size_t kNonceSlotsAt = 32 + 16 * kRetiredKeys;
inline constexpr std::size_t kNonceFileSize = kNonceSlotsAt + 12 * kRememberedFrameNonces;

// The records of the file; none when there is no file; the reason when it
// cannot be read or is not such a file.
std::expected<std::optional<NonceRecords>, std::string> read_nonce_file(const std::filesystem::path& path);

// The file of one key, open for its records to be written in place.
class NonceFile {
 public:
  // Writes `records` whole as the file at `path` (its folder made 0700 when
  // missing) and opens it.
  static std::expected<NonceFile, std::string> create(const std::filesystem::path& path, const NonceRecords& records);
  // Opens the existing file at `path`, whose records were read.
  static std::expected<NonceFile, std::string> reopen(const std::filesystem::path& path);

  // The nonce into `slot`, then `next` as the slot the next one goes to.
  std::expected<void, std::string> write(std::uint32_t slot, const Nonce12& nonce, std::uint32_t next);
  // Flushes the records to the device.
  std::expected<void, std::string> sync();

 private:
  explicit NonceFile(platform::OpenFile file) : file_(std::move(file)) {}
  platform::OpenFile file_;
};

}  // namespace hl::transfer
