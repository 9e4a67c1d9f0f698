#pragma once

// Memory about to be filled in one go, made present in one step: on a virtual
// machine the first touch of each fresh page costs a trap that is slower than
// the work that fills it. The pages are the system's ordinary ones, not 2 MiB
// pages: asked for large pages, a system whose memory is fragmented (any that
// has run a while) first compacts it, for up to tens of milliseconds, holding
// the process's memory map meanwhile, so that every other thread that maps
// anything (a thread's stack at start) waits too; with 4 KiB pages made
// present at once, the restore of a long queue measured 25-30 ms against
// 35-55 ms with large pages on such a machine.

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace hl::platform {

// The unit a large file's buffer is rounded up to, and made present by.
inline constexpr std::size_t kLargePage = std::size_t{2} << 20;

// Best effort: a system without the populate step leaves the range as it
// was, and its pages then come one fault each.
inline void make_present_at_once(void* start, std::size_t size) {
  const auto from = reinterpret_cast<std::uintptr_t>(start);
  // The whole pages inside the range: its edges may share a page with
  // memory of others. A unit of kLargePage at a time: each call holds the
  // process's memory map, which other threads wait for to map anything.
  const std::uintptr_t begin = (from + 4095) & ~std::uintptr_t{4095}, end = (from + size) & ~std::uintptr_t{4095};
  for (std::uintptr_t at = begin, n = 0; at < end; at += n) {
    n = std::min<std::uintptr_t>(kLargePage, end - at);
    (void)::madvise(reinterpret_cast<void*>(at), n, MADV_POPULATE_WRITE);
  }
}

}  // namespace hl::platform
