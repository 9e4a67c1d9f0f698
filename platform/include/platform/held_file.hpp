#pragma once

// A file held open for reading while a caller checks it and then runs it, so
// that the program that runs is the one that was checked. Windows lets others
// read and run such a file but not write, rename or delete it. Here the path
// can still be replaced while the file is held, so exec_path() names the open
// file itself: a program started through it is the file that was read, even
// when the path now names another.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace hl::platform {

class HeldFile {
 public:
  // The error is the system's text.
  static std::expected<HeldFile, std::string> open(const std::filesystem::path& path);
  // Takes over a descriptor opened for reading (close-on-exec).
  static HeldFile adopt(int fd) { return HeldFile(fd); }
  HeldFile(HeldFile&& other) noexcept;
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile();

  // Reads from the current position; 0 at the end of the file.
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out);
  // A path that names exactly the open file (for starting it).
  std::string exec_path() const;

 private:
  explicit HeldFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace hl::platform
