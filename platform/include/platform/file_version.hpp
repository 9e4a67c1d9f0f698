#pragma once

// A program file's version, as its fixed version information states it.
//
// On this host a program carries that information as a block of thirteen
// little-endian 32-bit words in its read-only data, laid out as Windows lays
// out a file's fixed version information (signature 0xFEEF04BD, structure
// version 0x00010000, then the file version's most and least significant
// halves, ...). HL_FILE_VERSION(major, minor, build, revision) in one source
// file of a program puts it there.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace hl::platform {

struct FileVersion {
  std::uint16_t major = 0, minor = 0, build = 0, revision = 0;
};

// The file's version; none when the file has no complete block (all 52 bytes).
std::optional<FileVersion> read_file_version(const std::filesystem::path& file);

// The block a program embeds (see HL_FILE_VERSION).
constexpr std::array<std::uint32_t, 13> file_version_block(std::uint16_t major, std::uint16_t minor, std::uint16_t build,
                                                           std::uint16_t revision) {
  const std::uint32_t ms = (std::uint32_t{major} << 16) | minor;
  const std::uint32_t ls = (std::uint32_t{build} << 16) | revision;
  // signature, structure version, file version (2), product version (2), flags
  // mask, flags, operating system (NT), type (application), subtype, date (2).
  return {0xFEEF04BDu, 0x00010000u, ms, ls, ms, ls, 0x3Fu, 0u, 0x00040004u, 1u, 0u, 0u, 0u};
}

}  // namespace hl::platform

// Embeds the block in the program (kept by the linker although nothing reads it).
#define HL_FILE_VERSION(major, minor, build, revision)                                         \
  [[gnu::used, gnu::section(".rodata.hl_version")]] static constexpr std::array<std::uint32_t, 13> \
      hl_file_version_block = ::hl::platform::file_version_block(major, minor, build, revision)
