#include "crypto/e2e.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "logging/console.hpp"
#include "platform/dpapi.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/random.hpp"

namespace hl {
namespace fs = std::filesystem;

namespace {

// The identity key once loaded or made. Unlike other globals its lock is held
// across the file work, so that concurrent first callers wait for the one key
// instead of each making their own.
struct DeviceSecretCache {
  std::mutex mutex;
  std::optional<Key32> key;  // guarded by mutex
};
DeviceSecretCache DEVICE_SECRET_CACHE;

constexpr const char* kKeyFileName = "e2e_x25519_priv_v1.bin";

[[noreturn]] void rng_dead() {
  err_line("rng dead");
  std::abort();
}

// The key stored in the file, or none. A file that is there but unusable is
// moved aside (false in `cleared` when that failed, so it must not be replaced).
std::optional<Key32> load_key_file(const fs::path& path, bool& cleared) {
  cleared = true;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
  auto content = platform::read_file(path);
  if (content) {
    auto plain = platform::dpapi_unprotect(*content);
    if (plain && plain->size() == 32) {
      Key32 key{};
      std::copy(plain->begin(), plain->end(), key.begin());
      return key;
    }
    err_line("⚠️ e2e key unreadable - regenerating (the phone will re-derive)");
  }
  // Kept for the user (another account's or machine's key may matter to
  // them); the phone re-derives from the new public key either way.
  cleared = platform::move_aside_unreadable(path).has_value();
  return std::nullopt;
}

Key32 create_key(const fs::path& path, bool may_write) {
  Key32 key{};
  if (!platform::fill_random(key)) rng_dead();
  (void)platform::make_private_dirs(path.parent_path());  // a failure shows in the write below
  auto sealed = platform::dpapi_protect(key);
  if (!sealed) {
    err_line("⚠️ DPAPI seal failed - e2e key not persisted this run");
  } else if (!may_write) {
    err_line("⚠️ couldnt persist e2e key: the unreadable key file could not be moved aside");
  } else if (auto written = platform::write_file_atomic(
                 path, ByteView(*sealed), {.mode = fs::perms::owner_read | fs::perms::owner_write});
             !written) {
    err_line("⚠️ couldnt persist e2e key: " + written.error());
  }
  return key;
}

}  // namespace

fs::path device_key_path() { return platform::harborlume_data_dir() / kKeyFileName; }

Key32 device_secret_key() {
  std::lock_guard lock(DEVICE_SECRET_CACHE.mutex);
  if (DEVICE_SECRET_CACHE.key) return *DEVICE_SECRET_CACHE.key;
  const fs::path path = device_key_path();
  bool cleared = true;
  auto key = load_key_file(path, cleared);
  if (!key) key = create_key(path, cleared);
  DEVICE_SECRET_CACHE.key = key;
  return *key;
}

std::string device_public_key_base64() { return base64_encode(x25519_public_key(device_secret_key())); }

std::expected<Key32, std::string> derive_session_key(std::string_view peer_public_key_text, std::string_view salt) {
  // Refuse a malformed peer key before the identity key is touched, so bad
  // input never creates a key file.
  if (auto peer = decode_peer_public_key(peer_public_key_text); !peer) return std::unexpected(peer.error());
  return derive_session_key_from(device_secret_key(), peer_public_key_text, salt);
}

std::expected<Envelope, std::string> seal_envelope(const Key32& key, ByteView plaintext, std::uint64_t seq) {
  Nonce12 nonce{};
  if (!platform::fill_random(nonce)) return std::unexpected("rng dead");
  return seal_envelope_with(key, nonce, unix_millis_now(), plaintext, seq);
}

void forget_device_secret_for_testing() {
  std::lock_guard lock(DEVICE_SECRET_CACHE.mutex);
  DEVICE_SECRET_CACHE.key.reset();
}

}  // namespace hl
