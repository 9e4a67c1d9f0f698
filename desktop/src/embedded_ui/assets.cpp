/*
 * Looks a key up in a sorted table of compressed files and expands the entry's slice of one shared
 * blob back into the file. get_asset chains the steps: find_asset picks the entry, stored_bytes
 * cuts the slice, brotli_decompress expands it, and the recorded size is compared last. A failure
 * at any step ends as an empty optional, so the caller can't tell an unknown key from a damaged
 * stream.
 */
#include "embedded_ui/assets.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <brotli/decode.h>

namespace hl::embedded_ui {

const AssetEntry* find_asset(const AssetTable& table, std::string_view key) {
  // The binary search needs the files sorted by key; it yields the first key not below the one
  // sought, hence the equality test after it.
  auto it = std::lower_bound(table.files.begin(), table.files.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == table.files.end() || it->key != key) return nullptr;
  return &*it;
}

std::string_view stored_bytes(const AssetTable& table, const AssetEntry& entry) {
  // Comparing with the space left after the offset avoids a sum that could wrap: in a blob of 100,
  // offset 90 with size 11 fails, as 11 > 10.
  if (table.blob == nullptr || entry.offset > table.blob_size || entry.size > table.blob_size - entry.offset) return {};
  return {reinterpret_cast<const char*>(table.blob) + entry.offset, entry.size};
}

std::optional<std::string> brotli_decompress(std::string_view stream, std::size_t size_hint) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(size_hint);
  std::array<std::uint8_t, 4096> buffer{};
  std::size_t in_left = 0;
  const std::uint8_t* in = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::size_t remaining = stream.size();
  for (;;) {
    // Input goes in 4,096-byte slices too, so the decoder never sees more than a buffer.
    if (in_left == 0 && remaining > 0) {
      in_left = std::min<std::size_t>(remaining, buffer.size());
      remaining -= in_left;
    }
    std::size_t out_left = buffer.size();
    std::uint8_t* next_out = buffer.data();
    // The decoder moves `in` forward and lowers in_left itself, so a refill only has to set the
    // next count.
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - out_left);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // A stream followed by stray bytes is not one whole file.
      if (in_left != 0 || remaining != 0) return std::nullopt;
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // The input is used up and the decoder wants more: the stream was cut, and looping on would
    // never end.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && in_left == 0 && remaining == 0) return std::nullopt;
  }
}

std::optional<std::string> get_asset(const AssetTable& table, std::string_view key) {
  const AssetEntry* e = find_asset(table, key);
  if (e == nullptr) return std::nullopt;
  auto bytes = brotli_decompress(stored_bytes(table, *e), e->size);
  if (!bytes || bytes->size() != e->file_size) return std::nullopt;
  return bytes;
}

std::vector<std::string_view> asset_hashes(const AssetTable& table, std::string_view document_key) {
  std::vector<std::string_view> out(table.global_hashes.begin(), table.global_hashes.end());
  for (const auto& d : table.document_hashes)
    if (d.key == document_key) out.insert(out.end(), d.hashes.begin(), d.hashes.end());
  return out;
}

}  // namespace hl::embedded_ui
