#pragma once

// What the upload tests steer that no path of the program does: the room a
// disk reports (a disk full on demand), and a wait for the spare temporary
// file made in the background, which shows nowhere a test could look.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/file_io.hpp"

namespace hl::transfer {

using DiskSpaceProbe = std::function<std::expected<platform::DiskSpace, std::string>(const std::filesystem::path&)>;
// The room the disk reports; an empty function puts the real one back.
void set_disk_space_probe_for_testing(DiskSpaceProbe probe);

// Waits until the spare that was asked for is made (or could not be).
void wait_for_spare_file_for_testing();

}  // namespace hl::transfer
