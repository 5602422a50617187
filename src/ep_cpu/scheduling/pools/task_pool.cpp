#include "ep_cpu/scheduling/pools/task_pool.h"

#include <algorithm>
#include <system_error>

#include "ep_cpu/scheduling/pools/decode_budget.h"
#include "ep_cpu/scheduling/pools/spin.h"
#include "ep_cpu/scheduling/topology/core_topology.h"
#include "ep_cpu/scheduling/topology/system_files.h"
#include "ir/env_vars.h"
#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::task_runtime {

namespace detail {
constinit thread_local bool tls_in_task = false;
}  // namespace detail

std::atomic<size_t> task_threads_override{0};

namespace {

using namespace std::chrono_literals;
using spin::Clock;

constexpr uint32_t kAllFree = 0xFF;
constexpr uint64_t kSpinPolls = 4096;
constexpr auto kMinWindow = 20us;
constexpr auto kMaxWindow = 500us;
constexpr auto kYieldGap = 10us;

[[noreturn]] void never_called(const void*, size_t) {
  tarnel_ir::fault("internal error: entered unreachable code: an unpublished CPU task-runtime slot was claimed");
}

}  // namespace

// The claim counter, the completion counter and the job description each sit
// on their own 128-byte line so claiming, finishing and publishing never share
// one. Outside the anonymous namespace, as PoolShared, declared in the
// header, holds the slots.
struct alignas(128) JobSlot {
  alignas(128) std::atomic<int64_t> remaining{0};
  alignas(128) std::atomic<uint64_t> outstanding{0};
  alignas(128) std::atomic<TaskFn> task{&never_called};
  std::atomic<const void*> context{nullptr};
  std::atomic<bool> faulted{false};
  // Fixed loops: one bit per task, set once somebody has claimed it; all set
  // while the slot holds no fixed loop, so a worker that looks late claims
  // nothing.
  alignas(128) std::atomic<uint64_t> fixed_claims{~uint64_t{0}};
  std::atomic<size_t> fixed_tasks{0};
  std::atomic<size_t> fixed_stride{1};
};

namespace {

// Renders a duration the way the start-up fault names its limit ("120s").
std::string duration_text(std::chrono::nanoseconds d) {
  auto ns = d.count();
  if (ns % 1000000000 == 0) return tarnel_ir::cat(ns / 1000000000, "s");
  if (ns % 1000000 == 0) return tarnel_ir::cat(ns / 1000000, "ms");
  return tarnel_ir::cat(ns / 1000, "us");
}

}  // namespace

struct alignas(128) PoolShared {
  alignas(128) std::atomic<uint32_t> published{0};
  alignas(128) std::atomic<uint32_t> epoch{0};
  alignas(128) std::atomic<uint64_t> ready{0};
  JobSlot slots[kJobSlots];
  alignas(128) std::atomic<uint32_t> free{kAllFree};
  std::atomic<bool> shutdown{false};

  // Claims and runs tasks of slot k until none is left; returns how many ran.
  size_t run_slot(size_t k) {
    JobSlot& s = slots[k];
    size_t ran = 0;
    while (s.remaining.load(std::memory_order_acquire) > 0) {
      int64_t before = s.remaining.fetch_sub(1, std::memory_order_acq_rel);
      if (before <= 0) break;
      TaskFn fn = s.task.load(std::memory_order_relaxed);
      const void* ctx = s.context.load(std::memory_order_relaxed);
      bool saved = detail::tls_in_task;
      detail::tls_in_task = true;
      try {
        fn(ctx, static_cast<size_t>(before - 1));
      } catch (...) {
        s.faulted.store(true, std::memory_order_relaxed);
      }
      detail::tls_in_task = saved;
      s.outstanding.fetch_sub(1, std::memory_order_release);
      ++ran;
    }
    return ran;
  }

  // Claims task i of the fixed loop in slot k and runs it; false when
  // somebody else has claimed it.
  bool run_fixed_task(JobSlot& s, size_t i) {
    const uint64_t bit = uint64_t{1} << i;
    if (s.fixed_claims.load(std::memory_order_acquire) & bit) return false;
    if (s.fixed_claims.fetch_or(bit, std::memory_order_acq_rel) & bit) return false;
    TaskFn fn = s.task.load(std::memory_order_relaxed);
    const void* ctx = s.context.load(std::memory_order_relaxed);
    bool saved = detail::tls_in_task;
    detail::tls_in_task = true;
    try {
      fn(ctx, i);
    } catch (...) {
      s.faulted.store(true, std::memory_order_relaxed);
    }
    detail::tls_in_task = saved;
    s.outstanding.fetch_sub(1, std::memory_order_release);
    return true;
  }

  // Runs participant p's own tasks of a fixed loop in slot k (p, p + P, ...);
  // returns how many ran.
  size_t run_fixed(size_t k, size_t p) {
    JobSlot& s = slots[k];
    if (s.fixed_claims.load(std::memory_order_acquire) == ~uint64_t{0}) return 0;
    const size_t n = s.fixed_tasks.load(std::memory_order_relaxed);
    const size_t stride = s.fixed_stride.load(std::memory_order_relaxed);
    size_t ran = 0;
    for (size_t i = p; i < n && i < 64; i += stride) ran += run_fixed_task(s, i) ? 1 : 0;
    return ran;
  }

  // Workers parked on the futex; a dispatch while every worker still spins
  // then costs no system call.
  alignas(128) std::atomic<uint32_t> parked{0};

  void wake_all() {
    epoch.fetch_add(1, std::memory_order_seq_cst);
    spin::futex_wake_all(epoch);
  }

  // As wake_all, skipping the system call when nobody is parked. A worker
  // counts itself parked before it re-reads the epoch (both sequentially
  // consistent), so either it sees the new epoch or this sees it parked.
  void wake_parked() {
    epoch.fetch_add(1, std::memory_order_seq_cst);
    if (parked.load(std::memory_order_seq_cst) != 0) spin::futex_wake_all(epoch);
  }

  bool is_shutdown() const { return shutdown.load(std::memory_order_acquire); }
};

namespace testing {
std::atomic<bool> wedge_workers{false};
}  // namespace testing

namespace {

void worker_loop(const std::shared_ptr<PoolShared>& sh, size_t w) {
  if (testing::wedge_workers.load()) {
    while (!sh->is_shutdown()) std::this_thread::sleep_for(1ms);
    return;
  }
  sh->ready.fetch_add(1, std::memory_order_acq_rel);
  uint32_t seen = sh->epoch.load(std::memory_order_acquire);
  if (sh->is_shutdown()) return;
  std::chrono::nanoseconds window = kMinWindow;
  for (;;) {
    uint32_t pub = sh->published.load(std::memory_order_acquire);
    size_t ran = 0;
    for (size_t i = 0; i < kJobSlots; ++i) {
      size_t k = (w + i) % kJobSlots;
      if (pub & (1u << k)) ran += sh->run_slot(k) + sh->run_fixed(k, w + 1);
    }
    uint32_t now_epoch = sh->epoch.load(std::memory_order_acquire);
    if (ran > 0) {
      window = std::min<std::chrono::nanoseconds>(window * 2, kMaxWindow);
      seen = now_epoch;
      if (sh->is_shutdown()) return;
      continue;
    }
    if (now_epoch != seen) {
      seen = now_epoch;
      if (sh->is_shutdown()) return;
      continue;
    }
    // Spin before parking: a loop published soon after is picked up without
    // a system call on either side.
    auto start = Clock::now();
    auto last_yield = start;
    bool yielded = false, woken = false;
    for (uint64_t it = 1;; ++it) {
      if (sh->epoch.load(std::memory_order_acquire) != seen) {
        woken = true;
        break;
      }
      if (it < kSpinPolls) {
        spin::pause();
        if (it % 64 == 0 && Clock::now() - start >= window) break;
      } else {
        auto t = Clock::now();
        if (t - start >= window) break;
        if (!yielded || t - last_yield >= kYieldGap) {
          spin::yield();
          last_yield = t;
          yielded = true;
        } else {
          spin::pause();
        }
      }
      if (sh->is_shutdown()) return;
    }
    if (woken) {
      window = std::min<std::chrono::nanoseconds>(window * 2, kMaxWindow);
      if (sh->is_shutdown()) return;
      continue;
    }
    sh->parked.fetch_add(1, std::memory_order_seq_cst);
    while (sh->epoch.load(std::memory_order_seq_cst) == seen) spin::futex_wait(sh->epoch, seen);
    sh->parked.fetch_sub(1, std::memory_order_relaxed);
    window = std::max<std::chrono::nanoseconds>(window / 2, kMinWindow);
    if (sh->is_shutdown()) return;
  }
}

// Shuts the block down and lets the threads run on until they see it.
void abandon_unready_workers(PoolShared& sh, std::vector<std::thread>& handles) {
  sh.shutdown.store(true, std::memory_order_release);
  sh.wake_all();
  for (auto& h : handles) h.detach();
  handles.clear();
}

size_t slot_hint() {
  static std::atomic<size_t> next{0};
  thread_local size_t hint = next.fetch_add(1, std::memory_order_relaxed);
  return hint;
}

}  // namespace

TaskPool::TaskPool(size_t width, std::chrono::nanoseconds ready_limit) : shared_(new PoolShared) {
  size_t wanted = width >= 2 ? width - 1 : 0;
  std::lock_guard lock(handles_mutex_);
  for (size_t i = 0; i < wanted; ++i) {
    try {
      handles_.emplace_back([sh = shared_, i] {
        system_files::set_current_thread_name(tarnel_ir::cat("vorq-task-", i));
        worker_loop(sh, i);
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  const size_t started = handles_.size();
  auto begin = Clock::now();
  for (uint64_t it = 0; shared_->ready.load(std::memory_order_acquire) < started; ++it) {
    if (it < kSpinPolls) {
      spin::pause();
      continue;
    }
    spin::yield();
    if (Clock::now() - begin < ready_limit) continue;
    uint64_t ready = shared_->ready.load(std::memory_order_acquire);
    if (ready >= started) break;
    abandon_unready_workers(*shared_, handles_);
    tarnel_ir::fault(tarnel_ir::cat(
        "CPU task-runtime pool never became ready: ", ready, " of ", started, " workers announced within ",
        duration_text(ready_limit),
        ". A worker most likely died or wedged before entering its loop; failing here rather than spinning on a "
        "condition that can no longer be satisfied."));
  }
  workers_ = started;
}

TaskPool::~TaskPool() {
  shared_->shutdown.store(true, std::memory_order_release);
  shared_->wake_all();
  std::lock_guard lock(handles_mutex_);
  for (auto& h : handles_) {
    if (h.joinable()) h.join();
  }
}

bool TaskPool::is_shutdown() const { return shared_->is_shutdown(); }

namespace {

// Takes a free job slot, preferring the calling thread's own; kJobSlots when
// all eight are taken.
size_t claim_slot(PoolShared& sh) {
  const size_t s = slot_hint();
  uint32_t free = sh.free.load(std::memory_order_acquire);
  for (;;) {
    size_t k = kJobSlots;
    for (size_t i = 0; i < kJobSlots; ++i) {
      size_t c = (s + i) % kJobSlots;
      if (free & (1u << c)) {
        k = c;
        break;
      }
    }
    if (k == kJobSlots) return k;
    if (sh.free.compare_exchange_weak(free, free & ~(1u << k), std::memory_order_acq_rel, std::memory_order_acquire))
      return k;
  }
}

// Writes the loop every kind of dispatch shares into slot k (the claim
// fields, which release it to the workers, are the caller's).
JobSlot& prepare_slot(PoolShared& sh, size_t k, size_t n, TaskFn task, const void* context) {
  JobSlot& slot = sh.slots[k];
  slot.task.store(task, std::memory_order_relaxed);
  slot.context.store(context, std::memory_order_relaxed);
  slot.faulted.store(false, std::memory_order_relaxed);
  slot.outstanding.store(n, std::memory_order_relaxed);
  return slot;
}

// Makes slot k visible and wakes parked workers.
void publish_slot(PoolShared& sh, size_t k) {
  sh.published.fetch_or(1u << k, std::memory_order_seq_cst);
  sh.wake_parked();
}

// Waits for every task of slot k, frees the slot and re-raises a task's fault.
void finish_slot(PoolShared& sh, size_t k) {
  JobSlot& slot = sh.slots[k];
  for (uint64_t it = 1; slot.outstanding.load(std::memory_order_acquire) != 0; ++it) {
    spin::pause();
    if (it % kSpinPolls == 0) spin::yield();
  }
  sh.published.fetch_and(~(1u << k), std::memory_order_seq_cst);
  slot.remaining.store(0, std::memory_order_relaxed);
  slot.fixed_claims.store(~uint64_t{0}, std::memory_order_relaxed);
  bool faulted = slot.faulted.load(std::memory_order_relaxed);
  slot.task.store(&never_called, std::memory_order_relaxed);
  slot.context.store(nullptr, std::memory_order_relaxed);
  sh.free.fetch_or(1u << k, std::memory_order_release);
  if (faulted) {
    tarnel_ir::fault("a CPU task-runtime body panicked; re-raised on the dispatching thread after every task finished");
  }
}

}  // namespace

bool TaskPool::dispatch(size_t n, TaskFn task, const void* context) {
  if (n == 0) return true;
  PoolShared& sh = *shared_;
  if (workers_ == 0 || sh.is_shutdown()) return false;
  const size_t k = claim_slot(sh);
  if (k == kJobSlots) return false;

  JobSlot& slot = prepare_slot(sh, k, n, task, context);
  slot.remaining.store(static_cast<int64_t>(n), std::memory_order_release);
  publish_slot(sh, k);

  sh.run_slot(k);
  finish_slot(sh, k);
  return true;
}

bool TaskPool::dispatch_fixed(size_t n, TaskFn task, const void* context) {
  if (n == 0) return true;
  PoolShared& sh = *shared_;
  if (workers_ == 0 || n > 64 || sh.is_shutdown()) return false;
  const size_t k = claim_slot(sh);
  if (k == kJobSlots) return false;

  JobSlot& slot = prepare_slot(sh, k, n, task, context);
  slot.fixed_tasks.store(n, std::memory_order_relaxed);
  slot.fixed_stride.store(workers_ + 1, std::memory_order_relaxed);
  slot.fixed_claims.store(n == 64 ? 0 : ~((uint64_t{1} << n) - 1), std::memory_order_release);
  publish_slot(sh, k);

  // A worker that is parked or busy with another loop would hold the whole
  // loop up: once its tasks are still unclaimed a while after ours are done
  // (as long again as ours took), the dispatcher runs them itself.
  const auto start = Clock::now();
  sh.run_fixed(k, 0);
  const auto grace = Clock::now() - start;
  const auto steal_at = Clock::now() + grace;
  for (uint64_t it = 1; slot.fixed_claims.load(std::memory_order_acquire) != ~uint64_t{0}; ++it) {
    if (it % 64 == 0 && Clock::now() >= steal_at) {
      // From the last task down, away from where a late worker starts.
      for (size_t i = n; i-- > 0;) sh.run_fixed_task(slot, i);
      break;
    }
    spin::pause();
  }
  finish_slot(sh, k);
  return true;
}

size_t task_pool_width(size_t override_value, const std::optional<std::string>& task_threads,
                       std::optional<size_t> budget, size_t cpus, std::optional<size_t> physical_cores) {
  if (override_value != 0) return override_value;
  if (task_threads) {
    if (auto v = tarnel_ir::env::number_from(tarnel_ir::env::kTaskThreads, *task_threads); v && *v != 0) {
      return static_cast<size_t>(*v);
    }
  }
  size_t c = budget ? *budget : cpus;
  size_t w = physical_cores ? std::max(std::min(*physical_cores, c), std::min<size_t>(c, 8)) : c;
  return std::max<size_t>(w, 1);
}

size_t task_pool_width_from_env() {
  return task_pool_width(task_threads_override.load(std::memory_order_relaxed),
                         tarnel_ir::env::text(tarnel_ir::env::kTaskThreads), kernels::matmul_nbits::decode_thread_budget(),
                         system_files::available_parallelism(), core_topology::allowed_physical_cores());
}

TaskPool& global_pool() {
  static std::atomic<TaskPool*> pool{nullptr};
  static std::mutex build;
  if (TaskPool* p = pool.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(build);
  if (TaskPool* p = pool.load(std::memory_order_relaxed)) return *p;
  // Never freed: the pool's threads run until the process ends.
  auto* p = new TaskPool(task_pool_width_from_env());
  pool.store(p, std::memory_order_release);
  return *p;
}

}  // namespace tarnel_ep_cpu::task_runtime
