#pragma once

// Faults of the file system on demand, for tests alone: no path of the
// program can make a write fail midway or a move meet another file system on
// purpose, so these stand beside the stand-ins, not in files.hpp or
// file_io.hpp. The calls they steer count or look for them on every step.

#include <filesystem>

#include "platform/file_io.hpp"
#include "platform/files.hpp"

namespace hl::platform {

// Fault injection by count: the n-th system call made by write_file_atomic
// from now on fails with EIO (n = 1 is the next one); 0 switches the fault
// off. Counts across threads.
void fail_nth_file_step_for_testing(int n);

// While set, a move behaves as between two file systems.
void force_cross_device_moves_for_testing(bool on);

// From now on `folder` stands for a file system of its own mounted there: a
// move's rename or link between a path inside it and one outside fails as
// between two file systems ("Invalid cross-device link"). An empty path ends
// it.
void mount_for_testing(const std::filesystem::path& folder);

// What the file systems of moves offer from now on (all of it again with the
// defaults). A refused link fails as FAT does (EPERM), a refused no-replace
// rename as a file system without it (EINVAL).
void refuse_for_testing(MoveSupport support);

// Asked before every OpenFile::write_at with the write's number (1 for the
// first since the fault was set); a write it answers false for fails midway,
// as on a disk that fills up: half of it is written, then "No space left on
// device". An empty function removes it.
void set_write_fault_for_testing(WriteFault fault);

}  // namespace hl::platform
