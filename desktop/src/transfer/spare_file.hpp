#pragma once

// The temporary file of a new upload. Making a file can cost a file system
// far more than naming one: ext4 without a journal walks past every inode
// freed in the last seconds before it takes one, which after a burst of
// deleted files is most of a millisecond for each new file. So one file
// without a name is made ahead in the temporary folder, off the phone's
// requests and at the lowest priority, and an announcement only names it;
// the next one is made while the phone sends that upload's bytes. Nothing of
// a spare shows in the folder, and it is gone with the process.

#include <expected>
#include <filesystem>
#include <string>

#include "platform/file_io.hpp"

namespace hl::transfer {

// The file at `path` for writing, as OpenFile::open_for_writing(path, true)
// gives it (a file already there is opened as it is): the spare named `path`
// when one is ready for its folder, else a file made now; either way the next
// spare is made afterwards on the "upload spare file" thread. Where a spare
// cannot be named but a file can be made, spares stop for the process.
std::expected<platform::OpenFile, std::string> open_new_temp_file(const std::filesystem::path& path);

}  // namespace hl::transfer
