// Timing of one kernel call for the kernel benchmarks: one warm-up call,
// then the median of `rounds` timed calls, or the fastest call's processor
// time (a shared machine's wall clock can move by half between runs).
#pragma once

#include <time.h>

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

// The median and the fastest of `rounds` timed calls after one warm-up call.
struct MedianFastest {
  double median = 0, fastest = 0;
};
template <class F>
MedianFastest median_fastest_ms(size_t rounds, F&& f) {
  std::vector<double> t;
  f();
  for (size_t r = 0; r < rounds; ++r) {
    const auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t[0]};
}

inline double thread_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

// Only meaningful for a call that runs on the calling thread alone.
template <class F>
double fastest_cpu_ms(int rounds, F&& f) {
  double best = 1e300;
  f();
  for (int r = 0; r < rounds; ++r) {
    const double a = thread_ms();
    f();
    best = std::min(best, thread_ms() - a);
  }
  return best;
}
