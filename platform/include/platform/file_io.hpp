#pragma once

// Files read and written at byte offsets, for transfers that never hold a
// whole file in memory, and the move that puts a finished file in place
// without ever replacing what is already there. Error texts are the
// system's own, e.g. "No such file or directory (os error 2)".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/bytes.hpp"

namespace hl::platform {

enum class MoveRefusal { target_exists, failed };

struct MoveError {
  MoveRefusal kind = MoveRefusal::failed;
  std::string text;
};

class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  // Others may keep reading, writing and deleting the file meanwhile.
  static std::expected<OpenFile, std::string> open_for_reading(const std::filesystem::path& path);
  // Never truncates; with `create`, a missing file is created empty.
  static std::expected<OpenFile, std::string> open_for_writing(const std::filesystem::path& path, bool create);

  // A new empty file without a name in `folder`, which give_name names
  // later: nothing shows in the folder meanwhile, and a file never named is
  // gone with its descriptor, also after a crash. A file system without
  // unnamed files refuses ("Operation not supported").
  static std::expected<OpenFile, std::string> create_unnamed(const std::filesystem::path& folder);

  bool is_open() const { return fd_ >= 0; }

  // Gives a file of create_unnamed the name `path` on the file system of its
  // folder, never replacing what is there (target_exists then); the file
  // keeps no name on failure.
  std::expected<void, MoveError> give_name(const std::filesystem::path& path);

  // Reads up to out.size() bytes at offset; 0 at the end of the file.
  std::expected<std::size_t, std::string> read_at(std::uint64_t offset, std::span<std::uint8_t> out);
  // Writes all of data at offset.
  std::expected<void, std::string> write_at(std::uint64_t offset, ByteView data);
  // Grows the file with zero bytes or cuts it to `length`.
  std::expected<void, std::string> set_length(std::uint64_t length);
  // set_length, and the disk space for all of it taken now, so that a disk
  // without room says so before anything is written (and writes then go to
  // space already there). A file system that cannot reserve gets the length.
  std::expected<void, std::string> set_length_reserved(std::uint64_t length);
  // Flushes the data to the device.
  std::expected<void, std::string> sync();
  // Starts writing the file's data (or `length` bytes of it from `offset`;
  // length 0: to its end) to the device without waiting for it, so that a
  // sync soon after has less left to wait for.
  std::expected<void, std::string> start_writeback(std::uint64_t offset = 0, std::uint64_t length = 0);
  void close();

 private:
  explicit OpenFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Moves `from` to `to` and never replaces anything at `to` (target_exists
// then): move_to_first_free_name with the one name.
std::expected<void, MoveError> move_file_no_replace(const std::filesystem::path& from,
                                                    const std::filesystem::path& to);

// The names a move may take, in order: the n-th (from 0), or none when there
// are no more to try. They all lie in one folder.
using NameToTry = std::function<std::optional<std::filesystem::path>(std::uint64_t n)>;

// Moves `from` to the first name of `names` that is free and gives that
// name; nothing at a taken name is ever replaced, also when another writer
// takes a name between two tries, and target_exists when the names ran out.
// Within one file system each try is one atomic step. Across file systems
// the content is copied once, into a file of the names' own folder (without a
// name where the file system has them, else a hidden temporary file
// ".<name>.tmp-<pid>-<random>", see remove_temp_leftovers) written and named
// only through the descriptor it was made with, flushed, and
// only then given the names in turn, so no name ever shows a half-written
// file, also after a crash midway, and the last step stays on one file
// system wherever the folder is mounted; leftovers of crashes in that folder
// are removed before. `from` is removed once the copy has its name. A file
// system without hard links (FAT, exFAT, many network shares) gets a
// no-replace rename instead, and one without that either the name claimed by
// an exclusive create of an empty file and the whole file renamed over that
// claim. On failure `from` is left whole and the hidden copy is gone.
std::expected<std::filesystem::path, MoveError> move_to_first_free_name(const std::filesystem::path& from,
                                                                        const NameToTry& names);

// Whether a file can be made and written in `folder` now: nothing when it
// can, else the system's reason ("Permission denied (os error 13)"). Leaves
// nothing behind: a file without a name where the file system has them, else
// one of the hidden temporary names of the scheme, removed again.
std::expected<void, std::string> probe_writable(const std::filesystem::path& folder);

// What the file systems of moves offer, and a fault asked before every
// OpenFile::write_at: the stand-ins of the tests set them
// (platform/testing/file_faults.hpp), which no path of the program does.
struct MoveSupport {
  bool hard_links = true;
  bool no_replace_rename = true;
};
using WriteFault = std::function<bool(std::uint64_t write_number)>;

// The room on the file system that holds `path`: bytes an unprivileged writer
// may still take, the file system's size, and which one it is (two paths on
// one file system give the same `device`).
struct DiskSpace {
  std::uint64_t available = 0;
  std::uint64_t total = 0;
  std::uint64_t device = 0;
};
std::expected<DiskSpace, std::string> disk_space(const std::filesystem::path& path);

}  // namespace hl::platform
