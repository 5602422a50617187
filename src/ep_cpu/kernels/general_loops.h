// Parallel loops of the matrix engines.
//
// A loop runs on the pool the calling thread belongs to: a worker of an owned
// decode pool stays in that pool, every other thread uses the general
// data-parallel pool (nested loops from its tasks stay inside it). Engines size
// their work from general_width(), the width of that same pool. Every loop
// blocks until all of its tasks have finished; a fault thrown by a task
// reaches the caller.
#pragma once

#include <cstddef>

#include "ep_cpu/task_runtime/current_pool.h"

namespace tarnel_ep_cpu::kernels {

// Worker count of the pool the calling thread runs in (at least 1).
inline size_t general_width() {
  const size_t w = task_runtime::current_pool_threads();
  return w == 0 ? 1 : w;
}

// Runs f(i) for every i in [0, n), each index a unit of work, and waits.
template <class F>
void general_for(size_t n, F&& f) {
  if (n == 0) return;
  if (n == 1) {
    f(size_t{0});
    return;
  }
  task_runtime::for_each_index_on_current_pool(n, f);
}

}  // namespace tarnel_ep_cpu::kernels
