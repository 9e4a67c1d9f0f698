/*
 * Resolves where received files go from a process-wide override and the system's folders. The
 * override is stored as given and checked at each use, so a folder that vanishes gives way to the
 * default and counts again when it returns.
 */
#include "state/receive_dir.hpp"

#include <mutex>
#include <system_error>

#include "lib/rw_global.hpp"
#include "platform/folders.hpp"

namespace hl {
namespace fs = std::filesystem;

namespace {

// The user's custom receive folder, or none (reader-writer lock).
RwGlobal<std::optional<std::filesystem::path>> RECEIVE_DIR_OVERRIDE;

}  // namespace

fs::path default_receive_dir() {
  if (auto d = platform::downloads_dir()) return *d;
  if (auto home = platform::profile_dir()) return *home / "Downloads";
  return fs::path(".") / "Downloads";
}

std::optional<fs::path> custom_receive_dir() { return RECEIVE_DIR_OVERRIDE.get(); }

void set_custom_receive_dir(std::optional<fs::path> dir) { RECEIVE_DIR_OVERRIDE.set(std::move(dir)); }

fs::path effective_receive_dir() {
  if (auto custom = custom_receive_dir()) {
    std::error_code ec;
    // The error_code overload keeps an unreadable path from throwing; it counts as no directory.
    if (fs::is_directory(*custom, ec)) return *custom;
  }
  return default_receive_dir();
}

std::vector<fs::path> receive_roots() {
  std::vector<fs::path> roots{effective_receive_dir()};
  fs::path def = default_receive_dir();
  // Without this check the default would be listed twice when no custom folder is in effect.
  if (def != roots.front()) roots.push_back(std::move(def));
  return roots;
}

}  // namespace hl
