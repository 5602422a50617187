// The state a layer's output leaves its input in, for the kernel benchmarks
// that time a layer as a model meets it (`--remote`).
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include "ep_cpu/scheduling/loops/parallel.h"

// Allocates on cache-line boundaries, as the host hands a kernel its tensors:
// a plain vector's data sits 16 bytes past one, which splits every vector
// load of a row that is a whole number of lines in a model.
template <class T>
struct LineAligned {
  using value_type = T;
  LineAligned() = default;
  template <class U>
  LineAligned(const LineAligned<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{64})); }
  void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t{64}); }
  template <class U>
  bool operator==(const LineAligned<U>&) const {
    return true;
  }
};

// A layer's tensor in the kernel benchmarks.
using BenchFloats = std::vector<float, LineAligned<float>>;

// A store to every line of `x`, made by the task pool's threads: the lines
// end up modified in the writers' caches, as a layer's output does. The bands
// move between the threads from call to call (`round`), as the host's pool
// hands out its tasks. Each call negates x.
inline void leave_in_writers_caches(BenchFloats& x, size_t round) {
  const size_t n = x.size(), shift = n / 8 * (round % 8);
  tarnel_ep_cpu::task_runtime::for_each_range(n, 4096, [&](size_t s, size_t e) {
    for (size_t i = s; i < e; ++i) {
      float& v = x[(i + shift) % n];
      v = -v;
    }
  });
}
