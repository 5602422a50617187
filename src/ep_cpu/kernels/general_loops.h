// Parallel loops of the matrix engines on the general data-parallel pool.
//
// Every loop blocks until all of its tasks have finished. A loop started from a
// task of the pool runs inside that same pool (oneTBB nests it), so its width
// is the width of the pool the caller is already in; engines size their work
// from general_width(). Faults thrown by a task reach the caller.
#pragma once

#include <cstddef>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>

#include "ep_cpu/task_runtime/general_pool.h"

namespace tarnel_ep_cpu::kernels {

namespace detail {
// Depth of general-pool tasks on this thread (0 outside the pool).
inline thread_local size_t general_task_depth = 0;

struct GeneralTaskScope {
  GeneralTaskScope() { ++general_task_depth; }
  ~GeneralTaskScope() { --general_task_depth; }
  GeneralTaskScope(const GeneralTaskScope&) = delete;
  GeneralTaskScope& operator=(const GeneralTaskScope&) = delete;
};
}  // namespace detail

// True while the calling thread runs a task of a general_for loop.
inline bool in_general_task() { return detail::general_task_depth > 0; }

// Worker count of the pool the calling thread runs in (at least 1).
inline size_t general_width() {
  size_t w = general_pool::num_threads();
  if (in_general_task()) {
    int c = oneapi::tbb::this_task_arena::max_concurrency();
    w = c > 0 ? static_cast<size_t>(c) : 1;
  }
  return w == 0 ? 1 : w;
}

// Runs f(i) for every i in [0, n), one task per index, and waits for all.
template <class F>
void general_for(size_t n, F&& f) {
  if (n == 0) return;
  if (n == 1) {
    f(size_t{0});
    return;
  }
  auto loop = [&] {
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<size_t>(0, n, 1),
        [&](const oneapi::tbb::blocked_range<size_t>& r) {
          detail::GeneralTaskScope scope;
          for (size_t i = r.begin(); i != r.end(); ++i) f(i);
        },
        oneapi::tbb::simple_partitioner());
  };
  if (in_general_task()) {
    loop();
  } else {
    general_pool::execute(loop);
  }
}

}  // namespace tarnel_ep_cpu::kernels
