#pragma once

// The one way the host layer makes a file it writes before the file takes its
// name (an atomic write, a clipboard format, a copy to another drive, an
// upload, the tray's icon, a probe of a folder): a file without a name where
// the file system has them and the caller can name one (O_TMPFILE), else a
// hidden ".<name>.tmp-<pid>-<16 hex digits>" in the folder the name lands in.
// The digits come from the system's random generator, so no other account can
// plant the names we will pick. The folder is the destination's own, so the
// last step, a rename or a link, never crosses file systems; the process id
// lets remove_temp_leftovers (files.hpp) tell a crash's leftover from a write
// in flight, and the form is the sweep's only way to know a file is ours.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "fd.hpp"

namespace hl::platform {

// A fresh name of the scheme beside `destination`, for its bytes to be
// written under first (or for a file to be renamed away to before it goes).
// The destination's name is cut, at a character's start, to keep the whole
// within one name's limit.
std::filesystem::path temp_name_beside(const std::filesystem::path& destination);

struct TempFile {
  Fd fd;
  std::filesystem::path path;  // empty: a file without a name
};

enum class TempForm {
  named,            // always a hidden name of the scheme
  unnamed_if_can,   // a file without a name where the folder's file system has them
  unnamed_only,     // a file without a name, or the file system's refusal
};

// A new empty file beside `destination`: created exclusively, mode 0600 (or
// `mode` less the umask), close-on-exec, never through a link. The error is
// the errno.
std::expected<TempFile, int> create_temp_beside(const std::filesystem::path& destination,
                                                TempForm form = TempForm::named, mode_t mode = 0600);

// The same in the folder open as `folder_fd` (`destination` names the file in
// that folder, for the path of a named one), so that every step of a caller
// lands in the one folder it opened, whatever is renamed meanwhile.
std::expected<TempFile, int> create_temp_in(int folder_fd, const std::filesystem::path& destination, TempForm form,
                                            mode_t mode = 0600);

// Whether the process can give a file without a name one (it does so through
// /proc/self/fd, which a sandbox may leave out).
bool can_name_unnamed_files();

// Test hook: while set, no file system offers files without a name.
void refuse_unnamed_files_for_testing(bool on);

}  // namespace hl::platform
