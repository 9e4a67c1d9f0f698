#pragma once

// The file that keeps the nonces of the phone's upload frames with the
// session key they came under, so that a restart forgets none of them: the
// key survives a restart (it is derived again from the saved pairing), and a
// frame captured before it would open again after it. The memories of a few
// keys are kept side by side, so that a phone paired again (its key is
// derived from the same two identities, so it is the same key) finds its own.
//
// The file is a log: a header, then one record per frame, appended with one
// write as the frame is taken, not flushed to the device each time (a write
// the system has taken outlives the program, kill -9 included; the program
// flushes it at quit); it is written whole anew, through a temporary file
// and a rename (mode 0600, flushed), when the
// program first writes to it after reading one of an older form, when the
// memory it holds differs from the program's (after a failure), and when it
// holds kRememberedFrameNonces records more than the memories it keeps.
//
// Layout, little-endian:
//   0    "HLFN", the version u32 (2), the record size u32 (16), zero u32
//   16   records of 16 bytes, in the order they were written:
//        0   12 bytes: a key's fingerprint ('K') or a frame's nonce ('N')
//        12  the key's place, u8 (below kRememberedKeys)
//        13  the kind, 'K' or 'N'
//        14  a check of bytes 0-13, u16 (check_of_record)
//        A 'K' record says that its place holds that key from then on (a
//        key other than the one there before starts with no nonces); an 'N'
//        record is a nonce taken under the key of its place.
// The last record is the most recent; a key's memory is its last
// kRememberedFrameNonces nonces. A file that ends inside a record, or in
// records that are all zero (a write the system never finished, at a power
// cut), is read up to there. Version 1 (one key's ring of nonces in place)
// is read too.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "platform/file_io.hpp"

namespace hl::pairing_session {

// How many nonces of the phone's frames are remembered under one session
// key; the oldest is forgotten first. At the 2 MiB frames the phone sends,
// 128 GiB of uploads: past that, a copy of a frame older than the last
// 65,536 is no longer recognised (a line says when the memory first wraps).
inline constexpr std::size_t kRememberedFrameNonces = std::size_t{1} << 16;
// How many session keys' memories are kept; when one more key comes, the
// memory of the key unused the longest is let go (a line says so).
inline constexpr std::size_t kRememberedKeys = 8;

inline constexpr std::size_t kNonceHeaderSize = 16;
inline constexpr std::size_t kNonceRecordSize = 16;

// What stands for a session key in the file (the key itself is never written).
using KeyFingerprint = std::array<std::uint8_t, 12>;
std::expected<KeyFingerprint, std::string> fingerprint_of(const Key32& key);

// One key's memory: its nonces, oldest first (at most kRememberedFrameNonces),
// and its place in the file.
struct KeyNonces {
  KeyFingerprint key{};
  std::uint8_t place = 0;
  std::vector<Nonce12> nonces;
};

// The memories of a file, the key used the longest ago first.
struct NonceRecords {
  std::vector<KeyNonces> keys;
  std::uint64_t records = 0;  // whole records read (what appends follow)
  bool current = true;        // false: of an older form, written anew before anything is appended
};

// Why a file could not be read: the system's error (it may pass: the file is
// read again later), or `damaged`: what is there is no memory this program
// wrote (it is set aside).
struct NonceReadFailure {
  bool damaged = false;
  std::string why;
};

// The file's memories; none when there is no file.
std::expected<std::optional<NonceRecords>, NonceReadFailure> read_nonce_file(const std::filesystem::path& path);

// A file that could not be read as a memory, renamed aside for the user
// ("<name>.unreadable-<time>"); none when that failed.
std::optional<std::filesystem::path> set_aside_nonce_file(const std::filesystem::path& path);

// The check of a record's first 14 bytes.
std::uint16_t check_of_record(const std::uint8_t* record);

// The file, open for records to be appended.
class NonceLog {
 public:
  // Writes `keys` whole as the file at `path` (its folder made 0700 when
  // missing), the key used the longest ago first, each at its own place, and
  // opens it.
  static std::expected<NonceLog, std::string> create(const std::filesystem::path& path,
                                                     const std::vector<KeyNonces>& keys);
  // Opens the file at `path` whose `records` whole records were read, to
  // append after them (anything beyond them is cut off).
  static std::expected<NonceLog, std::string> reopen(const std::filesystem::path& path, std::uint64_t records);

  std::expected<void, std::string> append_key(std::uint8_t place, const KeyFingerprint& key);
  std::expected<void, std::string> append_nonce(std::uint8_t place, const Nonce12& nonce);
  std::uint64_t records() const { return records_; }
  // Flushes the records to the device.
  std::expected<void, std::string> sync();

 private:
  NonceLog(platform::OpenFile file, std::uint64_t records) : file_(std::move(file)), records_(records) {}
  std::expected<void, std::string> append(const std::uint8_t* twelve, std::uint8_t place, std::uint8_t kind);
  platform::OpenFile file_;
  std::uint64_t records_ = 0;
};

// The steps of the file, and a fault asked before each with its number and
// what it is (set by tests alone: testing/nonce_file_faults.hpp).
enum class NonceFileStep { read, write_whole, open, append, set_aside };
using NonceFileFault = std::function<std::optional<std::string>(std::uint64_t step, NonceFileStep what)>;

}  // namespace hl::pairing_session
