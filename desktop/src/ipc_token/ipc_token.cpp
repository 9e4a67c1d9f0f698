/*
 * Provides the process's helper token, loading it from a sealed file or making and saving a new
 * one. What is sealed is the base64url text, not the raw bytes, so loading can check its form
 * before use. Failing to seal or save costs only persistence: the caller still gets a token.
 */
#include "ipc_token/ipc_token.hpp"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "core/bytes.hpp"
#include "core/encoding.hpp"
#include "logging/console.hpp"
#include "platform/dpapi.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/random.hpp"

namespace hl {
namespace fs = std::filesystem;

namespace {

bool token_text_ok(std::string_view text) {
  if (text.size() < 32 || text.size() > 128) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;  // ASCII only, so valid UTF-8
}

}  // namespace

fs::path helper_ipc_token_path() { return platform::harborlume_data_dir() / "helper-ipc.bin"; }

std::optional<std::string> load_helper_ipc_token() {
  const fs::path path = helper_ipc_token_path();
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and is moved aside
  // below.
  if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
  if (auto sealed = platform::read_file(path)) {
    if (auto plain = platform::dpapi_unprotect(*sealed)) {
      std::string text = to_string(*plain);
      if (token_text_ok(text)) return text;
    }
  }
  // Reached when reading, unsealing or the form check fails.
  platform::move_aside_unreadable(path);
  return std::nullopt;
}

std::string create_helper_ipc_token() {
  std::array<std::uint8_t, 32> raw{};
  if (!platform::fill_random(raw)) {
    err_line("rng dead");
    std::abort();
  }
  std::string token = base64url_encode(raw);
  auto sealed = platform::dpapi_protect(as_bytes(token));
  if (!sealed) {
    err_line("⚠️ helper ipc token couldn't be protected, the helper will want a repair next launch");
    // Returns before any write, so the token never reaches the disk unsealed.
    return token;
  }
  const fs::path path = helper_ipc_token_path();
  (void)platform::make_private_dirs(path.parent_path());  // a failure shows in the write below
  if (!platform::write_file_atomic(path, ByteView(*sealed),
                                   {.mode = fs::perms::owner_read | fs::perms::owner_write})) {
    err_line("⚠️ helper ipc token couldn't be saved, the helper will want a repair next launch");
  }
  return token;
}

std::string helper_ipc_token() {
  // Initialised once, under the language's own lock for static locals; later changes to the file
  // do not alter it.
  static const std::string HELPER_IPC_TOKEN = [] {
    if (auto saved = load_helper_ipc_token()) return *saved;
    return create_helper_ipc_token();
  }();
  return HELPER_IPC_TOKEN;
}

}  // namespace hl
