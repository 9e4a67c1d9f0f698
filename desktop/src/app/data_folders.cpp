#include "app/data_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/folders.hpp"

namespace hl::app {
namespace fs = std::filesystem;

namespace {

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// Why `dir` can't be used: none when it is a folder this process may enter,
// read and write, or when it is missing below a folder that can be looked into.
std::optional<std::string> unusable_reason(const fs::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return errno == ENOENT ? std::nullopt : std::optional(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  if (::access(dir.c_str(), R_OK | W_OK | X_OK) != 0) return os_error_text(errno);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unusable_data_folder() {
  std::vector<fs::path> folders{platform::harborlume_data_dir()};
  if (auto local = platform::local_app_data_dir()) folders.push_back(*local / "Harborlume");
  for (const auto& dir : folders)
    if (auto why = unusable_reason(dir))
      return "The data folder " + dir.string() + " can't be used (" + *why + "); Harborlume can't start without it.";
  return std::nullopt;
}

}  // namespace hl::app
