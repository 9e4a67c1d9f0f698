/*
 * Keeps string values under registry-style keys in one JSON document below the local data folder.
 * The document maps a full key path to an object of values, so keys are flat: creating A\B adds no
 * entry for A. Both writers check the key and then go through update, which locks, reads, changes
 * and rewrites the whole document; the reader parses the file afresh and keeps no cache. Names
 * match without regard to ASCII case, and an entry keeps the spelling it was first stored with.
 */
#include "platform/registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace hl::platform {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::mutex IN_PROCESS;  // the file lock guards against other processes, this against our threads

// Folds A to Z alone, so "Run" equals "RUN", while bytes outside ASCII must match exactly.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A linear scan, because the JSON object's own lookup is case-sensitive.
json::iterator find_named(json& object, std::string_view name) {
  for (auto it = object.begin(); it != object.end(); ++it)
    if (same_name(it.key(), name)) return it;
  return object.end();
}

// Rejects empty path segments: A\B passes, while \A and A\\B do not.
std::expected<void, std::string> check_key(std::string_view key) {
  if (key.empty() || key.front() == '\\' || key.back() == '\\' || key.find("\\\\") != std::string_view::npos)
    return std::unexpected("The registry key \"" + std::string(key) + "\" is not a key path.");
  return {};
}

// Holds the file's lock while it lives.
class FileLock {
 public:
  // Blocks while another process holds the lock, which sits on a sibling .lock file and not on the
  // registry file itself.
  explicit FileLock(const fs::path& file) {
    fd_ = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    // Closing the descriptor releases the flock; the .lock file stays on disk.
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::expected<json, std::string> read_doc(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return json{{"keys", json::object()}};
  auto bytes = read_file(file);
  if (!bytes) return std::unexpected("The registry file cannot be read: " + bytes.error());
  // With exceptions off, malformed text parses to a discarded value, which is_object rejects along
  // with documents of the wrong shape.
  json doc = json::parse(std::string(bytes->begin(), bytes->end()), nullptr, false);
  if (!doc.is_object() || !doc.contains("keys") || !doc["keys"].is_object())
    return std::unexpected("The registry file " + file.string() + " is damaged; it was left as it is.");
  return doc;
}

// Reads the document, lets `change` alter it and writes it back, all under the lock.
template <typename Change>
std::expected<void, std::string> update(Change change) {
  auto file = registry_file();
  if (!file) return std::unexpected(std::string("The registry has no folder (no local data folder)."));
  std::lock_guard lock(IN_PROCESS);
  // The folder must exist before FileLock can create its .lock file in it.
  if (auto made = make_private_dirs(file->parent_path()); !made) return std::unexpected(made.error());
  FileLock held(*file);
  if (!held.held()) return std::unexpected(std::string("The registry file cannot be locked."));
  auto doc = read_doc(*file);
  if (!doc) return std::unexpected(doc.error());
  // A change that fails returns before the write, so the file stays as it was.
  if (auto changed = change((*doc)["keys"]); !changed) return changed;
  AtomicWriteOptions opts;
  opts.mode = fs::perms::owner_read | fs::perms::owner_write;
  return write_file_atomic(*file, doc->dump(2) + "\n", opts);
}

}  // namespace

std::optional<fs::path> registry_file() {
  auto local = local_app_data_dir();
  if (!local) return std::nullopt;
  return *local / "hl-registry" / "HKEY_CURRENT_USER.json";
}

std::expected<void, std::string> registry_create_key(std::string_view key) {
  if (auto ok = check_key(key); !ok) return ok;
  return update([&](json& keys) -> std::expected<void, std::string> {
    // An existing key keeps its values, so a second create adds nothing.
    if (find_named(keys, key) == keys.end()) keys[std::string(key)] = json::object();
    return {};
  });
}

std::expected<void, std::string> registry_set_string(std::string_view key, std::string_view value_name,
                                                     std::string_view data) {
  if (auto ok = check_key(key); !ok) return ok;
  return update([&](json& keys) -> std::expected<void, std::string> {
    auto k = find_named(keys, key);
    if (k == keys.end() || !k->is_object())
      return std::unexpected("The registry key \"" + std::string(key) + "\" does not exist.");
    json value = {{"type", "REG_SZ"}, {"data", std::string(data)}};
    // Overwriting through the iterator keeps the stored spelling and avoids a second entry that
    // differs only in case.
    if (auto v = find_named(*k, value_name); v != k->end())
      *v = std::move(value);
    else
      (*k)[std::string(value_name)] = std::move(value);
    return {};
  });
}

std::expected<std::optional<std::string>, std::string> registry_get_string(std::string_view key,
                                                                           std::string_view value_name) {
  auto file = registry_file();
  if (!file) return std::unexpected(std::string("The registry has no folder (no local data folder)."));
  std::lock_guard lock(IN_PROCESS);
  auto doc = read_doc(*file);
  if (!doc) return std::unexpected(doc.error());
  json& keys = (*doc)["keys"];
  auto k = find_named(keys, key);
  if (k == keys.end() || !k->is_object()) return std::optional<std::string>{};
  auto v = find_named(*k, value_name);
  // A missing "data" is inserted as null by the non-const [] and so fails is_string; doc is a
  // local copy, so the file does not change.
  if (v == k->end() || !v->is_object() || v->value("type", "") != "REG_SZ" || !(*v)["data"].is_string())
    return std::optional<std::string>{};
  return std::optional<std::string>((*v)["data"].get<std::string>());
}

}  // namespace hl::platform
