#pragma once

// The keys of one JSON object seen so far while it is read, so that a key given
// twice is found in constant time however many keys the object has. The keys
// themselves live in the object being built; the set holds their positions.
//
// Keys come from outside, so the hash is keyed with a secret chosen at start
// (SipHash-1-3): a sender cannot pick keys that all land in one bucket.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace hl::json_detail {

std::uint64_t keyed_hash(std::string_view bytes);

class KeySet {
 public:
  // key_at(i) is the i-th key added, for as long as the set is used.
  template <class KeyAt>
  bool contains(std::string_view key, const KeyAt& key_at) const {
    return find(key, key_at).has_value();
  }

  // The position the key was added at, or none.
  template <class KeyAt>
  std::optional<std::size_t> find(std::string_view key, const KeyAt& key_at) const {
    if (slots_.empty()) {
      for (std::size_t i = 0; i < count_; ++i)
        if (key_at(i) == key) return i;
      return std::nullopt;
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = keyed_hash(key) & mask;; s = (s + 1) & mask) {
      if (slots_[s] == kEmpty) return std::nullopt;
      if (key_at(slots_[s]) == key) return slots_[s];
    }
  }

  // Records that key number count() is `key`.
  template <class KeyAt>
  void add(std::string_view key, const KeyAt& key_at) {
    ++count_;
    if (slots_.empty()) {
      if (count_ <= kLinearUpTo) return;
      rehash(key_at);
      return;
    }
    if (count_ * 2 > slots_.size()) {
      rehash(key_at);
      return;
    }
    place(key, count_ - 1);
  }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  // Small objects, nearly all of them, are searched directly.
  static constexpr std::size_t kLinearUpTo = 16;

  void place(std::string_view key, std::size_t index) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = keyed_hash(key) & mask;
    while (slots_[s] != kEmpty) s = (s + 1) & mask;
    slots_[s] = static_cast<std::uint32_t>(index);
  }

  template <class KeyAt>
  void rehash(const KeyAt& key_at) {
    std::size_t size = 64;
    while (size < count_ * 4) size *= 2;
    slots_.assign(size, kEmpty);
    for (std::size_t i = 0; i < count_; ++i) place(key_at(i), i);
  }

  std::vector<std::uint32_t> slots_;  // positions; an object of 4 G keys cannot be read into memory anyway
  std::size_t count_ = 0;
};

}  // namespace hl::json_detail
