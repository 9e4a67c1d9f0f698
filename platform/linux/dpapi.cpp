#include "platform/dpapi.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <mutex>
#include <system_error>

#include "core/crypto.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/random.hpp"

namespace hl::platform {
namespace fs = std::filesystem;

namespace {

// Blob: "HLDP", version 1, 12-byte nonce, ciphertext and 16-byte tag. The
// prefix is also the associated data, so a blob of another format or
// version never opens under this one.
constexpr std::array<std::uint8_t, 5> kHeader = {'H', 'L', 'D', 'P', 1};
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;

// Serialises key creation inside this process; across processes the
// no-replace rename below decides which key wins.
std::mutex g_key_mutex;

std::optional<Key32> read_key(const fs::path& key_file) {
  auto bytes = read_file(key_file);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Key32 key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

// Creates the key file when there is none. A key file of the wrong size can
// open nothing: it is moved aside (kept for the user) and replaced.
std::optional<Key32> load_or_create_key(const fs::path& key_file) {
  std::lock_guard lock(g_key_mutex);
  if (auto key = read_key(key_file)) return key;
  std::error_code ec;
  auto status = fs::symlink_status(key_file, ec);
  if (fs::exists(status)) {
    // A regular file that cannot be read now (no descriptors left, an I/O
    // error) may read fine later; replacing it would orphan every blob sealed
    // under it, so this protect fails instead.
    if (fs::is_regular_file(status) && !read_file(key_file)) return std::nullopt;
    if (!move_aside_unreadable(key_file)) return std::nullopt;
  }
  Key32 key{};
  if (!fill_random(key)) return std::nullopt;
  if (!make_private_dirs(key_file.parent_path())) return std::nullopt;
  fs::path temp = key_file;
  temp += ".new-" + std::to_string(::getpid());  // one per process; the mutex covers threads
  auto written = write_file_atomic(temp, ByteView(key),
                                   {.mode = fs::perms::owner_read | fs::perms::owner_write});
  if (!written) return std::nullopt;
  // Publish without replacing: if another process made a key meanwhile, use
  // that one, so that no blob is ever sealed under a key that then vanishes.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, key_file.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    fs::remove(temp, ec);
    OPENSSL_cleanse(key.data(), key.size());
    if (err != EEXIST) return std::nullopt;
    return read_key(key_file);
  }
  return key;
}

}  // namespace

std::optional<fs::path> dpapi_user_key_path() {
  auto local = local_app_data_dir();
  if (!local) return std::nullopt;
  return *local / "Harborlume" / "dpapi-user.key";
}

std::optional<Bytes> dpapi_protect(ByteView data, const fs::path& key_file) {
  auto key = load_or_create_key(key_file);
  if (!key) return std::nullopt;
  Nonce12 nonce{};
  if (!fill_random(nonce)) return std::nullopt;
  auto sealed = gcm_seal(*key, nonce, kHeader, data);
  OPENSSL_cleanse(key->data(), key->size());
  if (!sealed) return std::nullopt;
  Bytes out;
  out.reserve(kHeader.size() + nonce.size() + sealed->size());
  out.insert(out.end(), kHeader.begin(), kHeader.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

std::expected<Bytes, UnprotectFailure> dpapi_unprotect_why(ByteView sealed, const fs::path& key_file) {
  auto key = read_key(key_file);  // opening never creates a key
  if (!key) return std::unexpected(UnprotectFailure::no_key);
  std::optional<Bytes> plain;
  if (sealed.size() >= kHeader.size() + kNonceLen + kTagLen &&
      std::equal(kHeader.begin(), kHeader.end(), sealed.begin())) {
    Nonce12 nonce{};
    std::copy_n(sealed.begin() + kHeader.size(), kNonceLen, nonce.begin());
    if (auto opened = gcm_open(*key, nonce, kHeader, sealed.subspan(kHeader.size() + kNonceLen)))
      plain = std::move(*opened);
  }
  OPENSSL_cleanse(key->data(), key->size());
  if (!plain) return std::unexpected(UnprotectFailure::refused);
  return std::move(*plain);
}

std::optional<Bytes> dpapi_unprotect(ByteView sealed, const fs::path& key_file) {
  auto plain = dpapi_unprotect_why(sealed, key_file);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

std::optional<Bytes> dpapi_protect(ByteView data) {
  auto path = dpapi_user_key_path();
  if (!path) return std::nullopt;
  return dpapi_protect(data, *path);
}

std::optional<Bytes> dpapi_unprotect(ByteView sealed) {
  auto path = dpapi_user_key_path();
  if (!path) return std::nullopt;
  return dpapi_unprotect(sealed, *path);
}

std::expected<Bytes, UnprotectFailure> dpapi_unprotect_why(ByteView sealed) {
  auto path = dpapi_user_key_path();
  if (!path) return std::unexpected(UnprotectFailure::no_key);
  return dpapi_unprotect_why(sealed, *path);
}

}  // namespace hl::platform
