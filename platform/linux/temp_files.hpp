#pragma once

// The one way the host layer names a file it writes before the file takes its
// name (an atomic write, a clipboard format, a copy to another drive): a
// hidden ".<name>.tmp-<pid>-<n>" in the folder the name lands in. The folder
// is the destination's own, so the last step, a rename or a link, never
// crosses file systems; the process id lets remove_temp_leftovers (files.hpp)
// tell a crash's leftover from a write in flight.

#include <sys/types.h>

#include <expected>
#include <filesystem>

#include "fd.hpp"

namespace hl::platform {

// A fresh name of the scheme beside `destination`, for its bytes to be
// written under first (or for a file to be renamed away to before it goes).
// The destination's name is cut, at a character's start, to keep the whole
// within one name's limit.
std::filesystem::path temp_name_beside(const std::filesystem::path& destination);

struct TempFile {
  Fd fd;
  std::filesystem::path path;
};

// A new empty file under a fresh name of the scheme beside `destination`:
// created exclusively, mode 0600, close-on-exec. The error is the errno.
std::expected<TempFile, int> create_temp_beside(const std::filesystem::path& destination);

}  // namespace hl::platform
