// Parallel loops of the matrix engines.
//
// Inside a Compute call a loop runs on the host's intra-op pool lent to the
// call, or serially when the session lends none (parallel.h states the rule
// for every loop of a session). Without a host, a loop runs on the pool the
// calling thread belongs to: a worker of an owned decode pool stays in that
// pool; a loop from outside every pool runs on the task pool, and nested loops
// (and those the task pool refuses) on the general data-parallel pool. Engines
// size their work from general_width(). Every loop blocks until all of its
// tasks have finished; a fault thrown by a task reaches the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/partitioner.h>

#include "ep_api/host_parallel.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ep_cpu/scheduling/pools/current_pool.h"
#include "ep_cpu/scheduling/pools/task_pool.h"

namespace tarnel_ep_cpu::kernels {

// Participants of a loop started now from the calling thread (at least 1):
// the host's pool or 1 inside a Compute call, else the width of the pool the
// calling thread runs in.
inline size_t general_width() {
  if (tarnel_ep_api::host_parallel::current() || tarnel_ep_api::host_parallel::in_task()) {
    return task_runtime::loop_participants();
  }
  const size_t w = task_runtime::current_pool_threads();
  return w == 0 ? 1 : w;
}

namespace detail {

// Inside a Compute call (or one of its tasks): the loop runs on the session's
// pool or serially, and the call reports true; false when the thread has no
// host and the provider's own pools decide.
template <class F>
bool in_session(size_t n, F& f) {
  const bool host_task = tarnel_ep_api::host_parallel::in_task();
  const auto host = tarnel_ep_api::host_parallel::current();
  if (!host && !host_task) return false;
  if (!host_task && !task_runtime::in_task() && !task_runtime::testing::force_serial() && host->prefer_host()) {
    host->run(n, f);
    return true;
  }
  for (size_t i = 0; i < n; ++i) f(i);
  return true;
}

// A loop started outside every pool goes to the task pool, whose workers spin
// between loops: engine calls of some ten microseconds come one after another
// in a model, and the general pool's threads, asleep by then, would take about
// as long to wake. Nested loops, and loops the task pool refuses, stay with
// the general pool, which balances nested work across its threads. Whether it
// ran there.
template <class F>
bool on_task_pool(size_t n, F& f, bool fixed) {
  if (task_runtime::WorkerPool::current() || task_runtime::in_task() || general_pool::current_thread_in_pool()) {
    return false;
  }
  auto call = [](const void* ctx, size_t i) { (*static_cast<F*>(const_cast<void*>(ctx)))(i); };
  task_runtime::TaskPool& pool = task_runtime::global_pool();
  return fixed ? pool.dispatch_fixed(n, call, &f) : pool.dispatch(n, call, &f);
}

}  // namespace detail

// Runs f(i) for every i in [0, n), each index a unit of work, and waits.
template <class F>
void general_for(size_t n, F&& f) {
  if (n == 0) return;
  if (n == 1) {
    f(size_t{0});
    return;
  }
  if (detail::in_session(n, f) || detail::on_task_pool(n, f, false)) return;
  task_runtime::for_each_index_on_current_pool(n, f);
}

// general_for with a fixed split: a call with the same n hands each index to
// the same thread as the call before. A task that reads the same data on every
// call (a slice of a weight) then finds it in the caches of the thread that
// read it last, so weights that fit the caches of all cores together, but not
// those of one, stay resident from run to run; a split that balances
// dynamically scatters the slices over the threads anew each time. On the
// general pool the split is static. Inside an owned worker pool the indices
// are handed out as by general_for, and so they are on the host's pool, which
// places its tasks itself.
template <class F>
void general_for_fixed(size_t n, F&& f) {
  if (n == 0) return;
  if (n == 1) {
    f(size_t{0});
    return;
  }
  if (detail::in_session(n, f)) return;
  if (task_runtime::WorkerPool* p = task_runtime::WorkerPool::current()) {
    p->for_each_index(n, f);
    return;
  }
  if (detail::on_task_pool(n, f, true)) return;
  general_pool::execute([&] {
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<size_t>(0, n),
        [&](const oneapi::tbb::blocked_range<size_t>& r) {
          for (size_t i = r.begin(); i < r.end(); ++i) f(i);
        },
        oneapi::tbb::static_partitioner());
  });
}

// general_for when `parallel`, else f(0), f(1), ... in order on the calling
// thread.
template <class F>
void general_for_if(bool parallel, size_t n, F&& f) {
  if (!parallel) {
    for (size_t i = 0; i < n; ++i) f(i);
    return;
  }
  general_for(n, std::forward<F>(f));
}

// Multiply-adds below which an engine call runs its tasks in order on the
// calling thread: waking the pool and handing the tasks out costs more than
// the workers save. Measured on the f32 engines: around 2^20 one thread and
// a pool that has to be woken take about as long (some 20 us); far below it
// the pool only adds its dispatch. The tasks and their results are those of
// the parallel loop.
inline constexpr uint64_t kSerialWork = uint64_t{1} << 20;

// m * k * n multiply-adds, saturating.
inline uint64_t work_of(uint64_t m, uint64_t k, uint64_t n) {
  uint64_t r = 0;
  if (__builtin_mul_overflow(m, k, &r) || __builtin_mul_overflow(r, n, &r)) return UINT64_MAX;
  return r;
}

// general_for for a call of `work` multiply-adds in all.
template <class F>
void general_for_work(size_t n, uint64_t work, F&& f) {
  general_for_if(work >= kSerialWork, n, std::forward<F>(f));
}

}  // namespace tarnel_ep_cpu::kernels
