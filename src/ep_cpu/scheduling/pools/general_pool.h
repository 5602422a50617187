// The process-wide general work-stealing pool (oneTBB) for prefill and for the
// parallel loops of the GEMM, attention, convolution and resampling kernels.
// Kernels call execute() and use oneTBB's parallel algorithms inside it, so the
// work stays within the pool's width. The pool is created once: either
// explicitly with a width (build_global, used by the process bound to the
// decode thread budget, which also caps oneTBB process-wide and names the
// workers), or implicitly by its first use with one participant per available
// CPU. Once created it cannot be resized.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <utility>

#include <oneapi/tbb/task_arena.h>

#include "ep_cpu/scheduling/error.h"

namespace tarnel_ep_cpu::general_pool {

// The pool's arena; created with the default width on first use.
oneapi::tbb::task_arena& arena();

// Number of threads that take part in work run through execute().
size_t num_threads();

// Runs f inside the pool's arena and returns its result.
template <class F>
decltype(auto) execute(F&& f) {
  return arena().execute(std::forward<F>(f));
}

// Creates the pool with `width` participants (the calling thread of execute()
// and width - 1 workers, worker i named thread_name(i)), caps oneTBB at that
// width for the whole process, and waits briefly for the workers to start.
// Fails with a text when the pool already exists.
SchedulingResult<void> build_global(size_t width, std::function<std::string(size_t)> thread_name);

// Whether the pool has been created (explicitly or by a first use).
bool is_built();

// Whether the calling thread is inside the pool's arena right now: one of its
// workers running pool work, or a thread inside execute(). Never builds the pool.
bool current_thread_in_pool();

}  // namespace tarnel_ep_cpu::general_pool
