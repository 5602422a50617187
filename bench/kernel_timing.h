// Timing of one kernel call for the kernel benchmarks: one warm-up call,
// then the median of `rounds` timed calls.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

// The row counts (`--rows 1,4,16`) and the timed calls a case (`--rounds N`)
// of a kernel benchmark; options not given keep the values passed in.
inline void parse_rows_rounds(int argc, char** argv, std::vector<size_t>& ms, int& rounds) {
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--rows") && i + 1 < argc) {
      ms.clear();
      for (char* p = argv[++i]; *p;) {
        ms.push_back(std::strtoul(p, &p, 10));
        if (*p == ',') ++p;
      }
    } else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    }
  }
}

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
