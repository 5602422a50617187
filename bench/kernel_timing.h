// Timing of one kernel call for the kernel benchmarks: one warm-up call,
// then the median of `rounds` timed calls.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

template <class F>
double median_ms(int rounds, F&& f) {
  std::vector<double> t;
  f();
  for (int r = 0; r < rounds; ++r) {
    const auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}
