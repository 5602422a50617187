/*
 * Runs loops through the host's backend and decides when that pool is worth using. run() and the
 * probe in prefer_host() both wrap tasks in Trampoline, so the task flag is set on whichever
 * thread executes them.
 */
#include "ep_api/host_parallel.h"

#include <algorithm>

namespace tarnel_ep_api::host_parallel {

namespace detail {
constinit thread_local HostParallel tls_current{};
constinit thread_local bool tls_in_task = false;
constinit thread_local bool tls_spread = false;
}  // namespace detail

namespace {

constexpr uint32_t kFirstProbes = 8;
constexpr uint32_t kFirstInterval = 64;
constexpr uint32_t kMaxInterval = 1024;
constexpr size_t kProbeTasks = 8;

// Sets the task flag for one task and puts the previous value back, also when
// the task throws.
class TaskFlag {
 public:
  TaskFlag() : saved_(detail::tls_in_task) { detail::tls_in_task = true; }
  ~TaskFlag() { detail::tls_in_task = saved_; }

 private:
  bool saved_;
};

struct Trampoline {
  TaskRef body;
  static void call(void* ctx, size_t i) {
    TaskFlag flag;
    static_cast<Trampoline*>(ctx)->body(i);
  }
};

void empty_task(void*, size_t) {}

}  // namespace

void HostParallel::run(size_t n, TaskRef body) const {
  if (n == 0) return;
  if (n == 1) {
    detail::tls_spread = false;
    TaskFlag flag;
    body(0);
    return;
  }
  // May live on the stack because parallel_for returns only after all tasks have finished.
  Trampoline t{body};
  parallel_for(context, n, TaskRef{&Trampoline::call, &t}, *this);
  // Set after the loop, since tasks run on this thread may have changed it through nested loops.
  detail::tls_spread = true;
}

bool HostParallel::prefer_host() const {
  if (probe == nullptr) return true;
  int32_t v = probe->load(std::memory_order_acquire);
  if (v == -1) return true;
  for (;;) {
    if (v == -1) return false;  // proven meanwhile by another thread
    uint32_t u = static_cast<uint32_t>(v);
    uint32_t high = u >> 16, low = u & 0xFFFF;
    uint32_t next;
    bool probe_now;
    if (high == 0) {
      // Calls 1 to 7 count low up to 7; the eighth stores 64 in both halves, so 64 calls are
      // skipped before the next probe, then 128.
      next = low + 1 < kFirstProbes ? low + 1 : (kFirstInterval << 16 | kFirstInterval);
      probe_now = true;
    } else if (low > 0) {
      next = high << 16 | (low - 1);
      probe_now = false;
    } else {
      uint32_t interval = std::min(2 * high, kMaxInterval);
      next = interval << 16 | interval;
      probe_now = true;
    }
    // Only the thread whose exchange succeeds acts on its step; a loser recomputes from the
    // reloaded word, so a stored -1 is never overwritten.
    if (probe->compare_exchange_weak(v, static_cast<int32_t>(next), std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      if (!probe_now) return false;
      break;
    }
  }
  Trampoline t{TaskRef{&empty_task, nullptr}};
  parallel_for(context, kProbeTasks, TaskRef{&Trampoline::call, &t}, *this);
  return probe->load(std::memory_order_acquire) == -1;
}

}  // namespace tarnel_ep_api::host_parallel
