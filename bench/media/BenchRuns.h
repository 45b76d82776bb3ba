// What the media benchmarks share: running a command, timing one run and
// the median of the runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace vesk::bench {

inline bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Seconds; a failed run ends the benchmark.
inline double timed(const std::function<bool()>& work) {
  auto start = std::chrono::steady_clock::now();
  if (!work()) {
    std::fprintf(stderr, "a run failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace vesk::bench
