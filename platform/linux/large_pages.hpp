#pragma once

// Memory about to be filled in one go, made present in one step and in pages
// of 2 MiB where the system gives them (transparent huge pages in "madvise"
// mode): on a virtual machine the first touch of each 4 KiB page costs a trap
// that is slower than the work that fills it.

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace hl::platform {

inline constexpr std::size_t kLargePage = std::size_t{2} << 20;

// Best effort: a system without large pages or without the populate step
// leaves the range as it was, and its pages then come one fault each.
inline void make_present_in_large_pages(void* start, std::size_t size) {
  const auto from = reinterpret_cast<std::uintptr_t>(start);
  // The whole units of `unit` bytes inside the range: its edges may share a
  // page with memory of others.
  const auto inside = [&](std::uintptr_t unit, int advice, std::uintptr_t step) {
    const std::uintptr_t begin = (from + unit - 1) & ~(unit - 1), end = (from + size) & ~(unit - 1);
    for (std::uintptr_t at = begin, n = 0; at < end; at += n) {
      n = std::min(step, end - at);
      (void)::madvise(reinterpret_cast<void*>(at), n, advice);
    }
  };
  inside(kLargePage, MADV_HUGEPAGE, SIZE_MAX);
  // A large page at a time: each call holds the process's memory map, which
  // other threads wait for to map anything (a thread's stack).
  inside(4096, MADV_POPULATE_WRITE, kLargePage);
}

}  // namespace hl::platform
