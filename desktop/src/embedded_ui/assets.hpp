#pragma once

// The files of the window's page, built into the program: one brotli stream
// per file, looked up by exact key. The table is data made when the program
// is built; nothing of it is decompressed or indexed at start.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hl::embedded_ui {

struct AssetEntry {
  std::string_view key;    // "/index.html": the path from the page's root
  std::size_t offset;      // of the stored stream in the blob
  std::size_t size;        // of the stored stream
  std::size_t file_size;   // of the file once decompressed
};

struct DocumentHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

// The asset set: the file map (sorted by key, byte for byte), the script
// hashes for every HTML document, and each document's own hashes.
struct AssetTable {
  std::span<const AssetEntry> files;
  std::span<const std::string_view> global_hashes;
  std::span<const DocumentHashes> document_hashes;
  const unsigned char* blob = nullptr;
  std::size_t blob_size = 0;
};

// The page this program was built with.
extern const AssetTable kEmbeddedAssets;

// The entry of an exact key; keys are compared byte for byte.
const AssetEntry* find_asset(const AssetTable& table, std::string_view key);

// The stored (compressed) bytes of an entry.
std::string_view stored_bytes(const AssetTable& table, const AssetEntry& entry);

// The file's bytes, decompressed anew; nothing for an unknown key or a
// stream that does not decompress to the recorded size.
std::optional<std::string> get_asset(const AssetTable& table, std::string_view key);

// Every entry, in table order.
inline std::span<const AssetEntry> list_assets(const AssetTable& table) { return table.files; }

// The global hashes followed by that document's own.
std::vector<std::string_view> asset_hashes(const AssetTable& table, std::string_view document_key);

// Decompresses one complete brotli stream, through 4,096-byte buffers.
std::optional<std::string> brotli_decompress(std::string_view stream, std::size_t size_hint);

}  // namespace hl::embedded_ui
