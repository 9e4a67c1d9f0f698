// GCC instruments edges with -fsanitize-coverage=trace-pc: one call to
// __sanitizer_cov_trace_pc per edge, with no table of edges. libFuzzer only
// counts coverage through tables of 8-bit counters, so this shim gives it one
// table and maps each edge's address into it (a hash of the return address;
// distinct edges may share a counter, which costs precision, not soundness).
// libFuzzer's own trace_pc, which refuses GCC, is weakened in the copy of its
// runtime that the build links (see CMakeLists.txt).

#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* start, const std::uintptr_t* stop);

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 16;
std::uint8_t counters[kCounters];
std::uintptr_t pc_table[2 * kCounters];  // (pc, flags) pairs; the "pc" is the counter's number

struct Register {
  Register() {
    for (std::size_t i = 0; i < kCounters; ++i) pc_table[2 * i] = i + 1;
    __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
    __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * kCounters);
  }
};
__attribute__((init_priority(101))) Register registered;

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void
__sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++counters[(pc ^ (pc >> 16)) & (kCounters - 1)];
}

// GCC also traces floating-point comparisons, which libFuzzer does not use.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
