/*
 * Owns one read-only file descriptor from open until destruction; a move hands it over and leaves
 * -1 behind, so it is closed once.
 */
#include "platform/held_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace hl::platform {

namespace {
std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}
}  // namespace

std::expected<HeldFile, std::string> HeldFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  return HeldFile(fd);
}

HeldFile::HeldFile(HeldFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or the assignment would leak it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

HeldFile::~HeldFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::string> HeldFile::read(std::span<std::uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    // Zero means end of file, or an empty buffer; a count below out.size() is also a success.
    if (n >= 0) return static_cast<std::size_t>(n);
    // A read interrupted by a signal is retried.
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
}

std::string HeldFile::exec_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

}  // namespace hl::platform
