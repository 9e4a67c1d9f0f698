#include "secure_store/secure_store.hpp"

#include <mutex>
#include <set>
#include <system_error>

#include "core/encoding.hpp"
#include "platform/dpapi.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace hl {
namespace fs = std::filesystem;

namespace {

bool key_ok(std::string_view key) { return !key.empty() && key.size() <= SECURE_KEY_MAX_BYTES; }

// Two keys whose digests share their first 16 bytes would share a file; at
// 128 bits that is not a practical concern.
std::string entry_stem(std::string_view key) { return sha256_hex(as_bytes(key)).substr(0, 32); }

// The first write to the folder in a process removes what writes cut short
// left there: the scheme's hidden files of processes that are gone, and the
// "<stem>.tmp" that versions before wrote every value through.
void sweep_once(const fs::path& dir) {
  static std::mutex mutex;
  static std::set<fs::path> swept;  // guarded by `mutex`
  {
    std::lock_guard lock(mutex);
    if (!swept.insert(dir).second) return;
  }
  (void)platform::remove_temp_leftovers(dir);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool earlier = name.size() == 36 && name.ends_with(".tmp") &&
                         name.find_first_not_of("0123456789abcdef") == 32;
    std::error_code fec;
    if (earlier && it->is_regular_file(fec) && !it->is_symlink(fec)) fs::remove(it->path(), fec);
  }
}

}  // namespace

fs::path secure_store_dir() { return platform::harborlume_data_dir() / "secure"; }

fs::path secure_store_path(std::string_view key) { return secure_store_dir() / (entry_stem(key) + ".bin"); }

std::optional<std::string> secure_get(std::string_view key) {
  if (!key_ok(key)) return std::nullopt;
  const fs::path path = secure_store_path(key);
  auto sealed = platform::read_file(path);
  if (!sealed) return std::nullopt;
  auto plain = platform::dpapi_unprotect_why(*sealed);
  if (!plain) {
    // Without the account's key nothing is known about the entry: a run that
    // cannot reach the key (another HOME, say) must leave it for a run that
    // can. Only an entry that a key that was read refuses is moved aside, so
    // that the next set keeps it for the user instead of overwriting it.
    if (plain.error() == platform::UnprotectFailure::refused) platform::move_aside_unreadable(path);
    return std::nullopt;
  }
  std::string value = to_string(*plain);
  if (is_valid_utf8(value)) return value;
  platform::move_aside_unreadable(path);
  return std::nullopt;
}

std::expected<void, std::string> secure_set(std::string_view key, std::string_view value) {
  if (!key_ok(key) || value.size() > SECURE_VALUE_MAX_BYTES) return std::unexpected("bad key or value");
  auto sealed = platform::dpapi_protect(as_bytes(value));
  if (!sealed) return std::unexpected("encrypt failed");
  if (auto made = platform::make_private_dirs(secure_store_dir()); !made) return std::unexpected(made.error());
  sweep_once(secure_store_dir());
  return platform::write_file_atomic(secure_store_path(key), ByteView(*sealed),
                                     {.mode = fs::perms::owner_read | fs::perms::owner_write});
}

void secure_remove(std::string_view key) {
  if (!key_ok(key)) return;
  std::error_code ignored;
  fs::remove(secure_store_path(key), ignored);
}

std::expected<void, std::string> secure_forget(std::span<const std::string> keys) {
  for (const std::string& key : keys)
    if (!key_ok(key)) return std::unexpected("bad key");
  std::string failed;
  for (const std::string& key : keys) {
    const fs::path path = secure_store_path(key);
    std::error_code ec;
    fs::remove(path, ec);
    // Gone is what counts: look again rather than trust the answer.
    std::error_code look;
    const fs::file_status status = fs::symlink_status(path, look);
    const bool missing = look == std::errc::no_such_file_or_directory || look == std::errc::not_a_directory;
    const bool left = (look && !missing) || fs::exists(status);
    if (left && failed.empty()) failed = (ec ? ec : look ? look : std::make_error_code(std::errc::file_exists)).message();
  }
  if (!failed.empty()) return std::unexpected("A stored key of the session could not be forgotten: " + failed + ".");
  return {};
}

}  // namespace hl
