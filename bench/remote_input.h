// The state a layer's output leaves its input in, for the kernel benchmarks
// that time a layer as a model meets it (`--remote`).
#pragma once

#include <cstddef>
#include <vector>

#include "ep_cpu/scheduling/loops/parallel.h"

// A store to every line of `x`, made by the task pool's threads: the lines
// end up modified in the writers' caches, as a layer's output does. The bands
// move between the threads from call to call (`round`), as the host's pool
// hands out its tasks. Each call negates x.
inline void leave_in_writers_caches(std::vector<float>& x, size_t round) {
  const size_t n = x.size(), shift = n / 8 * (round % 8);
  tarnel_ep_cpu::task_runtime::for_each_range(n, 4096, [&](size_t s, size_t e) {
    for (size_t i = s; i < e; ++i) {
      float& v = x[(i + shift) % n];
      v = -v;
    }
  });
}
