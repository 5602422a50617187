// The process-wide task pool: W - 1 named worker threads ("vorq-task-<i>")
// plus each dispatching thread, which works through its own loop instead of
// waiting idle. Up to eight loops from different threads run at once, one per
// job slot; a slot is claimed by compare-and-swap and its task indices are
// claimed by atomic decrement, so dispatching takes no lock and allocates
// nothing. Idle workers spin adaptively (20 to 500 us), yield, then park on a
// futex.
//
// A task that throws is caught; the loop's other tasks still run, and once the
// slot is free again the dispatching thread throws the fault
// "a CPU task-runtime body panicked; re-raised on the dispatching thread after
// every task finished".
//
// Kernels do not call this directly: the loop operations of parallel.h decide
// whether a loop goes here (see the placement rule there).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnel_ep_cpu::task_runtime {

// The plain function through which a task reaches its loop: fn(context, index).
using TaskFn = void (*)(const void* context, size_t index);

inline constexpr size_t kJobSlots = 8;
inline constexpr std::chrono::seconds kReadyLimit{120};

namespace detail {
extern constinit thread_local bool tls_in_task;
}  // namespace detail

// True while the calling thread runs a task of the task pool.
inline bool in_task() { return detail::tls_in_task; }

struct PoolShared;

class TaskPool {
 public:
  // Starts width - 1 workers (none for width 0 or 1) and waits until all have
  // entered their loop. A thread that cannot be created ends the start-up
  // silently with the workers already running. Workers that do not announce
  // themselves within `ready_limit` are abandoned and the fault
  // "CPU task-runtime pool never became ready: ..." is thrown.
  explicit TaskPool(size_t width, std::chrono::nanoseconds ready_limit = kReadyLimit);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Never runs for the process pool. For other pools: shuts the workers down
  // and joins them.
  ~TaskPool();

  // Worker threads actually started; 0 means every dispatch is refused.
  size_t workers() const { return workers_; }
  bool is_shutdown() const;

  // Runs task(context, i) for every i in [0, n), on the workers and on the
  // calling thread, and returns true when all have run (true at once for
  // n = 0). Returns false, having run nothing, when the pool has no worker, is
  // shut down, or all eight job slots are taken: the caller then runs the loop
  // itself. Throws the pool's fault after all tasks finished when one threw.
  bool dispatch(size_t n, TaskFn task, const void* context);

  // As above with a loop object: Loop::call(const void*, size_t) is the task
  // function and the object its context.
  template <class Loop>
  bool dispatch(size_t n, const Loop& loop) {
    return dispatch(n, &Loop::call, &loop);
  }

  // As dispatch, with each task bound to one participant: task i runs on the
  // calling thread when i % P == 0, else on worker i % P - 1 (P = workers +
  // 1). A loop that hands the same slice of data to the same task on every
  // call then finds it in the caches of the core that read it last time,
  // instead of wherever a dynamic claim happened to send it. The loop waits
  // for its slowest participant. Refused (false) as dispatch is, and for
  // pools of 64 threads or more.
  bool dispatch_fixed(size_t n, TaskFn task, const void* context);

 private:
  std::shared_ptr<PoolShared> shared_;
  std::mutex handles_mutex_;
  std::vector<std::thread> handles_;
  size_t workers_ = 0;
};

// The process pool, built on first use with the width rule (below) and never
// torn down. A fault while building leaves it unbuilt; the next call retries.
TaskPool& global_pool();

// When non-zero it is the task pool's width and the width rule is skipped.
// Nothing in the library writes it.
extern std::atomic<size_t> task_threads_override;

// The width rule from explicit inputs:
//   1. a non-zero override;
//   2. ZENDRA_CPU_TASK_THREADS (raw parse: optional "+", digits only, nothing
//      trimmed) when it gives a non-zero value, uncapped;
//   3. c = the decode thread budget, else the CPU count; with p allowed
//      physical cores, max(min(p, c), min(c, 8)), else c; at least 1.
size_t task_pool_width(size_t override_value, const std::optional<std::string>& task_threads,
                       std::optional<size_t> budget, size_t cpus, std::optional<size_t> physical_cores);

namespace testing {
// Workers started while this is set never announce themselves (they idle until
// their pool shuts down), so the start-up time-out can be exercised.
extern std::atomic<bool> wedge_workers;
}  // namespace testing

// The width rule applied to the process's environment and topology.
size_t task_pool_width_from_env();

}  // namespace tarnel_ep_cpu::task_runtime
