#include "main/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "main/state.hpp"

namespace hl::helper {
namespace fs = std::filesystem;

std::string helper_log_time() {
  using namespace std::chrono;
  const auto secs = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  return std::to_string(secs < 0 ? 0 : secs);
}

void write_helper_log(std::string_view message) {
  std::error_code ec;
  (void)make_state_dir();
  const fs::path path = log_path();
  if (auto size = fs::file_size(path, ec); !ec && size > kHelperLogLimit) fs::resize_file(path, 0, ec);
  const std::string line = "[" + helper_log_time() + "] " + std::string(message) + "\n";
  // The whole line in one write in append mode keeps the lines of several
  // threads whole. The file is the owner's alone whatever the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
  // Standard output appended to a file (the service manager keeps a service's
  // output in console.log) is held to the same limit as helper.log. Only a
  // file opened for appending is emptied: every write of it goes to its end,
  // so the next line starts the file afresh. Under a plain redirect the write
  // offset would stay where it was, and the lines before it would turn into
  // a hole of zero bytes; such a file is left to grow.
  struct stat out {};
  const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (flags >= 0 && (flags & O_APPEND) != 0 && ::fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode) &&
      static_cast<std::uintmax_t>(out.st_size) > kHelperLogLimit)
    (void)::ftruncate(STDOUT_FILENO, 0);
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace hl::helper
