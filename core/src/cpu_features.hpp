#pragma once

// The vector instructions of this processor that the hot loops of core pick
// by, each asked once.

#if defined(__x86_64__) && defined(__GNUC__)
#define HL_X86_VECTORS 1

namespace hl::cpu {

inline bool has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

inline bool has_avx512bw() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw") != 0;
  }();
  return has;
}

// AVX-512 byte permutes (VBMI) with the byte and word instructions (BW).
inline bool has_avx512vbmi() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512vbmi") != 0 && __builtin_cpu_supports("avx512bw") != 0;
  }();
  return has;
}

}  // namespace hl::cpu

#endif
