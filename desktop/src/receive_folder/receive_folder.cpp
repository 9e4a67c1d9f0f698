/*
 * Checks that the folder for received files can be written, lets the page look at and change it,
 * and finds, opens and renames files in it. The page comes in through the command table at the
 * end, whose bodies answer with text or an error sentence. A picked folder passes
 * check_chosen_folder before store_receive_dir saves it, and a file name passes
 * resolve_received_file before anything acts on it. The checks of the folder share one memo of the
 * last good probe, guarded by its mutex.
 */
#include "receive_folder/receive_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/encoding.hpp"
#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "platform/opener.hpp"
#include "platform/pickers.hpp"
#include "state/config.hpp"
#include "state/receive_dir.hpp"

namespace hl::receive_folder {
namespace fs = std::filesystem;
namespace {

std::string text_of(const fs::path& p) { return utf8_lossy(std::string_view(p.native())); }

// Bytes that are not valid UTF-8 are replaced, where the default handler would throw.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// ASCII letters only, so the bytes of other UTF-8 characters stay as they are.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string backslashed(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// The canonical path lies inside the canonical folder.
bool inside(const fs::path& real, const fs::path& root) {
  // Compared part by part and not as text, so /a/bc does not count as inside /a/b. A path equal to
  // the folder passes; a caller that minds must test for it.
  auto r = root.begin(), f = real.begin();
  for (; r != root.end(); ++r, ++f)
    if (f == real.end() || *f != *r) return false;
  return true;
}

// True when something exists at the path, links followed; a dangling link or a failed look gives
// false.
bool readable(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec && fs::exists(fs::status(p, ec));
}

}  // namespace

std::expected<void, std::string> probe_writable(const fs::path& folder) { return platform::probe_writable(folder); }

namespace {

// The last folder a probe found writable, and when. Making a file costs a
// file system far more than looking at the folder (ext4 walks past the inodes
// freed lately before it takes one), and a phone announces a folder's files
// one after another: within a few seconds of a probe that passed, the folder
// itself, the same one still, and the permission to write it, looked at
// afresh, stand for it.
struct ProbeMemo {
  std::mutex mutex;
  fs::path folder;  // guarded by `mutex`, as the two below
  struct stat seen{};
  std::chrono::steady_clock::time_point at{};
};
ProbeMemo& probe_memo() {
  static ProbeMemo* m = new ProbeMemo;  // request threads outlive static destruction
  return *m;
}
constexpr auto kProbeStandsFor = std::chrono::seconds(5);

// Device and inode tell whether the path still leads to the same folder, mode and owner whether
// its permissions changed. Times are left out, since each file made in the folder moves them.
bool same_folder(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid;
}

// The folder as it is now, when it is one this process may write.
std::optional<struct stat> writable_folder_now(const fs::path& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  // AT_EACCESS asks for the effective user, the one that making a file is checked against; a new
  // entry needs search permission on the folder as well as write.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return std::nullopt;
  return st;
}

// The folder is looked at before the lock is taken, so a slow file system does not hold other
// threads at the mutex. An unfilled memo has an empty path, which matches no folder that passed
// the look. A probe 4.9 s old still stands; one of 5 s does not.
bool probed_lately(const fs::path& folder) {
  const auto now_seen = writable_folder_now(folder);
  if (!now_seen) return false;
  ProbeMemo& m = probe_memo();
  std::lock_guard lock(m.mutex);
  return m.folder == folder && same_folder(m.seen, *now_seen) &&
         std::chrono::steady_clock::now() - m.at < kProbeStandsFor;
}

void remember_probe(const fs::path& folder) {
  const auto seen = writable_folder_now(folder);
  ProbeMemo& m = probe_memo();
  std::lock_guard lock(m.mutex);
  // The folder went or lost its permissions since the probe. Clearing the path is enough, as the
  // other two fields count only when it matches.
  if (!seen) {
    m.folder.clear();
    return;
  }
  m.folder = folder;
  m.seen = *seen;
  m.at = std::chrono::steady_clock::now();
}

}  // namespace

// Only a probe that passed is remembered; a failed one gives the user a sentence with the folder
// and the reason.
std::expected<void, std::string> check_receive_folder() {
  const fs::path folder = effective_receive_dir();
  if (probed_lately(folder)) return {};
  (void)platform::make_missing_dirs(folder, fs::perms(0755));  // as a completed upload makes it; a failure shows in the probe
  auto probed = probe_writable(folder);
  if (probed) {
    remember_probe(folder);
    return {};
  }
  std::string sentence = "the receive folder " + text_of(folder) + " can't be written (" + probed.error() +
                         "); choose another under Settings → Received Files Folder";
  // Without a window the default folder is the one to change.
  if (const auto custom = custom_receive_dir(); !custom || *custom != folder)
    sentence += ", or, without a window, start Harborlume with XDG_DOWNLOAD_DIR set to a folder it can write";
  return std::unexpected(std::move(sentence));
}

nlohmann::json receive_dir_info() {
  const auto custom = custom_receive_dir();
  std::error_code ec;
  // Only a chosen folder is reported missing; the default one may simply not have been made yet.
  const bool missing = custom && !fs::is_directory(*custom, ec);
  return nlohmann::json{{"custom", custom.has_value()},
                        {"default_path", text_of(default_receive_dir())},
                        {"missing", missing},
                        {"path", text_of(effective_receive_dir())}};
}

// No folder means back to the default. Saving comes last, after both the settings and the global
// hold the new choice.
void store_receive_dir(const AppState& state, const std::optional<fs::path>& folder) {
  if (state.settings) {
    state.settings->update([&](AppSettings& s) {
      if (folder) s.receive_dir = folder->string();
      else s.receive_dir.reset();
    });
  }
  set_custom_receive_dir(folder);
  persist_settings(state);
}

// Gives an error sentence to show, an empty optional when the default folder was picked, or the
// folder itself. The last two go straight to store_receive_dir, so picking the default by hand is
// stored like a reset.
std::expected<std::optional<fs::path>, std::string> check_chosen_folder(const fs::path& folder) {
  std::error_code ec;
  if (!folder.is_absolute() || !fs::is_directory(folder, ec)) return std::unexpected(std::string("That folder doesn't exist."));
  // Both sides are brought to lower case and backslashes, so C:/Windows and c:\windows compare
  // equal.
  const std::string normalised = lower(backslashed(folder.string()));
  for (const char* name : {"windir", "ProgramFiles", "ProgramFiles(x86)", "ProgramData"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) continue;
    std::string v = lower(backslashed(value));
    while (!v.empty() && v.back() == '\\') v.pop_back();
    // A value of slashes alone is empty by now, and an empty prefix would refuse every path that
    // starts with a slash: /home/x reads \home\x here.
    if (v.empty()) continue;
    // The added backslash keeps the match to whole names: under c:\windows, c:\windows\temp is
    // refused and c:\windows2 is not.
    if (normalised == v || normalised.starts_with(v + "\\"))
      return std::unexpected(std::string("Pick a regular folder; system and startup folders aren't allowed."));
  }
  if (normalised.find("\\start menu\\programs\\startup") != std::string::npos)
    return std::unexpected(std::string("Pick a regular folder; system and startup folders aren't allowed."));

  // Probing makes a file, so it waits until the refusals above have passed.
  if (!probe_writable(folder)) return std::unexpected(std::string("Harborlume can't write to that folder."));
  if (folder.lexically_normal() == default_receive_dir().lexically_normal()) return std::optional<fs::path>();
  return std::optional<fs::path>(folder);
}

// Searches depth first for an exact name; `depth` counts the levels read, so 1 reads `folder`
// alone. Directory order is unspecified, so of two files with the same name in different
// subfolders either may be found. A subfolder that can't be opened gives none, and the search goes
// on beside it.
std::optional<fs::path> find_received_file(const fs::path& folder, const std::string& name, int depth) {
  if (depth <= 0) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code sec;
    // Links to folders are followed, so one that leads back to a parent is entered too; the depth
    // limit ends that loop. A folder bearing the name is searched, not returned.
    if (fs::is_directory(it->path(), sec)) {
      if (auto hit = find_received_file(it->path(), name, depth - 1)) return hit;
    } else if (it->path().filename().native() == name) {
      return it->path();
    }
  }
  return std::nullopt;
}

// Takes the first receive root that has the name, directly or up to three folders down (depth 4
// counts the root), then checks where that path really leads.
std::optional<fs::path> resolve_received_file(const std::string& filename) {
  // A plain name only: what the window holds is the last part of a received path.
  if (filename.empty() || filename == "." || filename == ".." ||
      filename.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return std::nullopt;
  std::optional<fs::path> hit;
  for (const fs::path& root : receive_roots()) {
    if (readable(root / filename)) hit = root / filename;
    else hit = find_received_file(root, filename, 4);
    if (hit) break;
  }
  if (!hit) return std::nullopt;
  std::error_code ec;
  // Links are resolved here, so one that leads out of the receive roots gives none.
  const fs::path real = fs::canonical(*hit, ec);
  if (ec) return std::nullopt;
  // The target may lie in another root than the one it was found in, so each is tried; a root that
  // can't be resolved is skipped. The path as found is returned, not the resolved one, so a rename
  // works in the folder that shows the name.
  for (const fs::path& root : receive_roots()) {
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) continue;
    if (inside(real, real_root) && real != real_root) return hit;
  }
  return std::nullopt;
}

// Returns the name the file got, which may differ from the one asked for: a/b?.txt becomes
// a_b_.txt. With separators replaced, the file stays in its folder.
std::expected<std::string, std::string> rename_received_file(const std::string& filename, const std::string& new_name) {
  auto file = resolve_received_file(filename);
  if (!file) return std::unexpected(std::string(kNotFound));
  const fs::path folder = file->parent_path();
  if (folder.empty()) return std::unexpected(std::string("no parent dir"));
  std::string cleaned = new_name;
  for (char& c : cleaned)
    if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) c = '_';
  // Trimmed before the test for empty, so a name of spaces alone is refused.
  cleaned = std::string(trim_unicode_space(cleaned));
  if (cleaned.empty()) return std::unexpected(std::string("Name can't be empty."));
  const fs::path target = folder / cleaned;
  std::error_code ec;
  // Links are not followed, so a dangling one also counts as taken. The names . and .. end here
  // too, since they exist in the folder.
  if (fs::exists(fs::symlink_status(target, ec))) return std::unexpected(std::string("A file with that name already exists."));
  // One step that never replaces: a name taken meanwhile is refused the same way.
  auto moved = platform::move_file_no_replace(*file, target);
  if (!moved) {
    if (moved.error().kind == platform::MoveRefusal::target_exists)
      return std::unexpected(std::string("A file with that name already exists."));
    return std::unexpected("Rename failed: " + moved.error().text);
  }
  return cleaned;
}

namespace {

Answer body_get_receive_dir(const CommandContext&) { return dump(receive_dir_info()); }

Answer body_pick_receive_dir(const CommandContext& c) {
  auto picked = platform::pick_paths({.title = "Choose where received files are saved",
                                      .folders = true,
                                      .multiple = false,
                                      .start_folder = effective_receive_dir()});
  if (!picked) return std::unexpected(picked.error());
  // Nothing was chosen: nothing is stored, and the page gets the folder as it stands.
  if (!*picked || (*picked)->empty()) return dump(receive_dir_info());
  auto checked = check_chosen_folder((*picked)->front());
  if (!checked) return std::unexpected(checked.error());
  store_receive_dir(c.state, *checked);
  return dump(receive_dir_info());
}

Answer body_reset_receive_dir(const CommandContext& c) {
  store_receive_dir(c.state, std::nullopt);
  return dump(receive_dir_info());
}

Answer body_open_receive_dir(const CommandContext&) {
  const fs::path dir = effective_receive_dir();
  (void)platform::make_missing_dirs(dir, fs::perms(0755));
  if (auto r = platform::shell_open(dir.string()); !r) return std::unexpected(r.error());
  return "";
}

std::expected<void, std::string> open_file(const fs::path& file) { return platform::shell_open(file.string()); }

// The action is a template argument, so each one yields a plain function that fits the command
// table, and it runs only on a path resolve_received_file gave.
template <std::expected<void, std::string> (*Verb)(const fs::path&)>
Answer on_received_file(const CommandContext& c) {
  auto file = resolve_received_file(c.args.str(0));
  if (!file) return std::unexpected(std::string(kNotFound));
  if (auto r = Verb(*file); !r) return std::unexpected(r.error());
  return "";
}

// Arguments are read by position, in the order of kRename: 0 the present name, 1 the new one.
Answer body_rename_received_file(const CommandContext& c) {
  auto renamed = rename_received_file(c.args.str(0), c.args.str(1));
  if (!renamed) return std::unexpected(renamed.error());
  return dump(nlohmann::json(*renamed));
}

}  // namespace

// The arguments of its commands, by their keys.
constexpr ArgSpec kFilename[] = {{"filename", ArgType::string}};
constexpr ArgSpec kRename[] = {{"filename", ArgType::string}, {"newName", ArgType::string}};

// Only the two commands that store a folder ask for the state. Picking has no time limit, as its
// dialog waits for the user.
PageCommands commands() {
  using enum PageKind;
  using enum PageRuns;
  using enum PageLimit;
  // name, kind, arguments, receives the managed state, where it runs, how long the page waits, body
  return {
      {"get_receive_dir", sync, {}, kNoState, as_task, prompt, body_get_receive_dir},
      {"pick_receive_dir", sync, {}, kState, as_task, unlimited, body_pick_receive_dir},
      {"reset_receive_dir", sync, {}, kState, as_task, prompt, body_reset_receive_dir},
      {"open_receive_dir", sync, {}, kNoState, as_task, prompt, body_open_receive_dir},
      {"open_received_file", sync, kFilename, kNoState, as_task, prompt, on_received_file<&open_file>},
      {"show_in_folder", sync, kFilename, kNoState, as_task, prompt, on_received_file<&platform::show_in_folder>},
      {"file_properties", sync, kFilename, kNoState, as_task, prompt, on_received_file<&platform::shell_properties>},
      {"rename_received_file", sync, kRename, kNoState, as_task, prompt, body_rename_received_file},
  };
}

}  // namespace hl::receive_folder
