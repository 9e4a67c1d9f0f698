#pragma once

// send_files_to_device: files of the PC staged in the outgoing queue for the
// paired phone. The paths come from the window, or from the native file or
// folder picker; folders are walked (16 levels at most); each file becomes a
// queue entry with a history row. Staging reads only each file's metadata:
// the bytes leave when the phone fetches them over the data port.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_state.hpp"

namespace hl::transfer {

// One file chosen for sending.
struct SendEntry {
  std::filesystem::path path;
  std::string rel_path;  // below the chosen folder's parent, "/"-separated; or the file's name
  std::optional<std::string> folder_name;
  friend bool operator==(const SendEntry&, const SendEntry&) = default;
};

inline constexpr int kSendFolderDepth = 16;

// Folders walked, files taken, anything else skipped; in the given order.
std::vector<SendEntry> collect_send_files(const std::vector<std::filesystem::path>& paths);
void walk_send_folder(const std::filesystem::path& folder, const std::string& folder_name,
                      const std::filesystem::path& root, int depth, std::vector<SendEntry>& out);

// The content type of a file name by its extension, compared exactly.
std::string content_type_for(std::string_view filename);

struct ChunkPlan {
  std::uint64_t chunk_size = 0;
  std::uint64_t total_chunks = 0;
};
// Under 50 MiB one chunk of the file's size, under 500 MiB 25 MiB chunks,
// else 50 MiB chunks; an empty file has none.
ChunkPlan chunk_plan(std::uint64_t size);

struct SendRequest {
  // The window's session; empty texts stand for the account this PC is signed
  // in with.
  std::string user_id;
  std::string target_device_uuid;
  std::string access_token;
  std::optional<std::vector<std::string>> preset_paths;
  bool pick_folder = false;
};

// What staging's tests replace, and nothing else does; the presence goes to
// the backend with http::send. The process-wide slot is read once per send.
struct StagingDeps {
  // The person at the native picker: the chosen paths; none when the picker
  // was cancelled; the error text when no picker can be shown.
  std::function<std::expected<std::optional<std::vector<std::filesystem::path>>, std::string>(bool folders,
                                                                                             const std::string& title)>
      pick;
  // The transfer ids (new_uuid_v4) and the queue's clock: the tests pin the
  // reply and the queued entry, ids and times included.
  std::function<std::string()> new_uuid;
  std::function<std::int64_t()> now_seconds;
  // A fresh choice of the LAN address (pick_lan_ipv4): the machine's network
  // interfaces, which a test in a loopback-only namespace has none of.
  std::function<std::optional<std::string>()> lan_ip;
};

StagingDeps default_staging_deps();
StagingDeps staging_deps();
void set_staging_deps(StagingDeps deps);

inline constexpr std::string_view kPickFilesTitle = "Select files to send to iPhone";
inline constexpr std::string_view kPickFoldersTitle = "Select folder(s) to send to iPhone";

// The reply (JSON text), or the error text of a file whose metadata could
// not be read or of a picker that cannot be shown.
std::expected<std::string, std::string> send_files_to_device(const AppState& state, const SendRequest& request);

}  // namespace hl::transfer
