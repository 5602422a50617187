// "The pool the calling thread belongs to": a worker of an owned WorkerPool
// (the decode pools) belongs to that pool; every other thread to the general
// pool. Decode row loops size and run themselves on it.
#pragma once

#include <cstddef>

#include <oneapi/tbb/parallel_for.h>

#include "ep_cpu/scheduling/pools/general_pool.h"
#include "ep_cpu/scheduling/pools/worker_pool.h"

namespace tarnel_ep_cpu::task_runtime {

// Thread count of the calling thread's pool.
inline size_t current_pool_threads() {
  if (WorkerPool* p = WorkerPool::current()) return p->num_threads();
  return general_pool::num_threads();
}

// Runs body(i) for every i in [0, n) as one parallel loop of the calling
// thread's pool, split adaptively; nothing runs for n = 0.
template <class Body>
void for_each_index_on_current_pool(size_t n, Body&& body) {
  if (n == 0) return;
  if (WorkerPool* p = WorkerPool::current()) {
    p->for_each_index(n, body);
    return;
  }
  general_pool::execute([&] { oneapi::tbb::parallel_for(size_t{0}, n, [&](size_t i) { body(i); }); });
}

}  // namespace tarnel_ep_cpu::task_runtime
