#pragma once

// Whole-file reads and crash-safe writes. A file is never rewritten in place:
// the new content goes to a temporary file in the same folder, is flushed to
// disk and renamed over the old one, so a reader sees the old or the new
// content and never a half-written file.
//
// Error texts are the system's own (for example "Permission denied (os error 13)").

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace hl::platform {

struct AtomicWriteOptions {
  // Permissions of the new file, exactly, whatever the umask (0644 for a file
  // the desktop's other programs read, such as a .desktop entry). None keeps
  // the mode of the file being replaced (less write for group and others), or
  // 0600 for a new file: the program's files are the user's alone.
  std::optional<std::filesystem::perms> mode;
  // The temporary file is always one of the scheme's fresh hidden names beside
  // the target (".<name>.tmp-<pid>-<random>", made 0600 and exclusively), so
  // concurrent writers of one file never share one and the sweep knows it.
};

// Does not create the parent folder (see make_dirs). On failure the target is
// untouched and the temporary file is removed.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, ByteView data,
                                                   const AtomicWriteOptions& options = {});
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view data,
                                                   const AtomicWriteOptions& options = {});

std::expected<Bytes, std::string> read_file(const std::filesystem::path& path);

// A whole file read once (a large one at start-up): its bytes lie in pages of
// their own (whole units of 2 MiB for a large file), made present in one step as they are mapped rather than one fault a page as they
// are filled, and given back to the system as soon as the value goes instead
// of staying with the heap.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(FileBytes&& other) noexcept;
  FileBytes& operator=(FileBytes&& other) noexcept;
  ~FileBytes();
  std::string_view text() const { return {data_, size_}; }

 private:
  friend std::expected<FileBytes, std::string> read_file_once(const std::filesystem::path& path);
  char* data_ = nullptr;
  std::size_t size_ = 0;      // bytes read
  std::size_t capacity_ = 0;  // bytes mapped
};

// The same file content and error texts as read_file.
std::expected<FileBytes, std::string> read_file_once(const std::filesystem::path& path);

// Appends `data` at the end of the file (created 0600 when missing) and flushes it to the disk. A crash can leave only a tail of the
// last append; what was there before stays.
std::expected<void, std::string> append_file_synced(const std::filesystem::path& path, std::string_view data);

// Creates the folder and every missing parent (mode 0700: the program's own);
// success when it already exists. A folder the desktop's other programs share
// is made with make_missing_dirs and 0755.
std::expected<void, std::string> make_dirs(const std::filesystem::path& dir);

// Creates the folder and every missing parent with `mode` (the umask can only
// take bits off it); folders that exist are left as they are.
std::expected<void, std::string> make_missing_dirs(const std::filesystem::path& dir, std::filesystem::perms mode);

// The same, and the folder itself, when it is this account's, keeps no
// permission bit beyond `mode` (an older version made it as the umask had it).
std::expected<void, std::string> make_dirs_with_mode(const std::filesystem::path& dir, std::filesystem::perms mode);

// For the program's own folders, which on Windows are private to the user:
// creates the folder and every missing parent with mode 0700, and takes the
// group and other bits off the folder itself when it already exists (made by an
// older version). Never use it for a folder the user chose.
std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir);

// Removes what a process of ours that died midway (a crash, kill -9, a power
// cut) left in `dir` under the names the host layer writes under first (see
// write_file_atomic, the clipboard folder, the moves of file_io.hpp, the
// uploads): files of this account named ".<name>.tmp-<pid>-<16 hex digits>"
// (or ".<name>.tmp-<pid>-<n>", as the version before named them) of processes
// that no longer run, and the hidden ".hl-partial-…" copies of earlier
// versions, those that named no process once a day old. A file of a live
// process (a write in flight, another instance), a link, every name without
// the leading dot ("notes.tmp-4999999-2" is the user's) and every other name
// are kept. Run where each such folder is first used. Gives how many were removed.
std::size_t remove_temp_leftovers(const std::filesystem::path& dir);

// A fresh name of the one scheme of temporary files beside `destination`:
// ".<name>.tmp-<pid>-<16 random hex digits>", the destination's name cut at a
// character's start to keep the whole within one name's limit. For a file the
// caller makes exclusively (the sweep removes it once its process is gone).
std::filesystem::path temp_name_beside(const std::filesystem::path& destination);

// Whether `name` is one of the scheme's temporary names made by this process.
bool temp_name_of_this_process(std::string_view name);

struct TempSweep {
  // How many levels of the folder's own folders are entered too (those of
  // this account only, never through a link): a move into a folder of the
  // receive folder stages its copy there.
  int folder_levels = 0;
  // The folder is the program's own (its data folder): the names versions
  // before wrote without the leading dot, "config.json.tmp-<pid>-<n>", go too.
  bool earlier_plain_names = false;
};
std::size_t remove_temp_leftovers(const std::filesystem::path& dir, const TempSweep& how);

// Renames a file (or whatever sits at the path) that could not be used to
// "<name>.unreadable-<YYYYMMDD-HHMMSS>" (UTC) beside it, so that a file we
// cannot read is kept for the user instead of being overwritten. A "-2", "-3"…
// suffix keeps two moves within one second apart. None when nothing is there
// or the rename fails.
std::optional<std::filesystem::path> move_aside_unreadable(const std::filesystem::path& path);

}  // namespace hl::platform
