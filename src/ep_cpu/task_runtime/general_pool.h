// The process-wide general work-stealing pool (oneTBB) for prefill and for the
// parallel loops of the GEMM, attention, convolution and resampling kernels.
// Kernels call execute() and use oneTBB's parallel algorithms inside it, so the
// work stays within the pool's width (bounded by the decode thread budget when
// one is configured).
#pragma once

#include <cstddef>
#include <utility>

#include <oneapi/tbb/task_arena.h>

namespace tarnel_ep_cpu::general_pool {

// The pool's arena; created on first use.
oneapi::tbb::task_arena& arena();

// Number of threads that take part in work run through execute().
size_t num_threads();

// Runs f inside the pool's arena and returns its result.
template <class F>
decltype(auto) execute(F&& f) {
  return arena().execute(std::forward<F>(f));
}

}  // namespace tarnel_ep_cpu::general_pool
