// The strict JSON reader on 1 MiB bodies: an object of many small keys
// against an array of the same strings, in one run. Reading an object checks
// every key against those seen before, so its cost must grow with the body,
// not with the square of its key count; the ratio line is object over array
// (a few times at most: 4).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "targets.hpp"

namespace {

constexpr std::size_t kBody = std::size_t{1} << 20;

// {"k0":0,"k1":0,...} up to 1 MiB.
std::string object_body() {
  std::string s = "{";
  for (std::size_t i = 0; s.size() < kBody - 32; ++i) {
    if (i) s += ',';
    s += "\"k" + std::to_string(i) + "\":0";
  }
  return s + "}";
}

// ["k0","k1",...] up to 1 MiB.
std::string array_body() {
  std::string s = "[";
  for (std::size_t i = 0; s.size() < kBody - 32; ++i) {
    if (i) s += ',';
    s += "\"k" + std::to_string(i) + "\"";
  }
  return s + "]";
}

// Median wall time of one parse, in milliseconds.
double median_ms(const std::string& body, std::size_t* members) {
  std::vector<double> runs;
  for (int i = 0; i < 15; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto v = hl::parse_json(body);
    const auto end = std::chrono::steady_clock::now();
    if (!v) {
      std::fprintf(stderr, "parse failed: %s\n", v.error().c_str());
      std::exit(1);
    }
    *members = v->size();
    runs.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

}  // namespace

int main() {
  const std::string object = object_body(), array = array_body();
  std::size_t keys = 0, elements = 0;
  const double array_ms = median_ms(array, &elements);
  const double object_ms = median_ms(object, &keys);
  std::printf("array  %7zu bytes, %6zu strings: %8.2f ms\n", array.size(), elements, array_ms);
  std::printf("object %7zu bytes, %6zu keys:    %8.2f ms\n", object.size(), keys, object_ms);
  hl::bench::print_ratio("ratio object/array", object_ms / array_ms, hl::bench::at_most(4));
  hl::bench::print_target_summary();
  return 0;
}
