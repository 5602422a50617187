#include "ep_plugin/host_pool.h"

#include <immintrin.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "ir/fault.h"

namespace tarnel_ep_plugin::host_pool {

namespace {

// The thread's slot, lent to the outermost guard; a nested guard makes its
// own, since the outer call's loops still read the outer slot.
struct ThreadSlot {
  PoolSlot slot;
  bool lent = false;
};
thread_local ThreadSlot t_slot;

// Per loop, on the issuing thread's stack.
struct TaskState {
  tarnel_ep_api::host_parallel::TaskRef task;
  std::optional<std::thread::id> issuer;  // set only while probing
  std::atomic<bool> faulted{false};
  std::atomic<bool> ran_elsewhere{false};
  std::atomic<bool> waiter_claimed{false};
};

constexpr auto kProbeWait = std::chrono::microseconds(400);

void run_index(void* user, size_t index) {
  auto* state = static_cast<TaskState*>(user);
  if (state->issuer) {
    if (std::this_thread::get_id() == *state->issuer) {
      // One task on the issuing thread gives the pool a moment to pick up
      // another task, so a pool that does run tasks elsewhere shows it.
      if (!state->waiter_claimed.exchange(true, std::memory_order_relaxed)) {
        const auto deadline = std::chrono::steady_clock::now() + kProbeWait;
        while (!state->ran_elsewhere.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline)
          _mm_pause();
      }
    } else {
      state->ran_elsewhere.store(true, std::memory_order_relaxed);
    }
  }
  try {
    state->task(index);
  } catch (...) {
    state->faulted.store(true, std::memory_order_relaxed);
  }
}

}  // namespace

void ort_parallel_for(void* context, size_t n, tarnel_ep_api::host_parallel::TaskRef task,
                      const tarnel_ep_api::HostParallel&) {
  auto* slot = static_cast<PoolSlot*>(context);
  TaskState state;
  state.task = task;
  const bool probing =
      n > 1 && slot->probe_word && slot->probe_word->load(std::memory_order_relaxed) != -1;
  if (probing) state.issuer = std::this_thread::get_id();

  ort::OrtStatus* st = slot->parallel_for(slot->context, run_index, n, 0, &state);
  if (st) {
    if (slot->release_status) slot->release_status(st);
    for (size_t i = 0; i < n; ++i) task(i);
    return;
  }
  if (probing && state.ran_elsewhere.load(std::memory_order_relaxed))
    slot->probe_word->store(-1, std::memory_order_relaxed);
  if (state.faulted.load(std::memory_order_relaxed)) tarnel_ir::fault("a kernel panicked on an ORT intra-op thread");
}

Guard::Guard(const ort::OrtApi& api, const ort::OrtKernelContext* context, std::atomic<int32_t>* probe_word) {
  if (!context || !api.KernelContext_ParallelFor) return;
  ThreadSlot& ts = t_slot;
  if (ts.lent) {
    slot_ = new PoolSlot;
    owned_ = true;
  } else {
    ts.lent = true;
    slot_ = &ts.slot;
  }
  slot_->parallel_for = api.KernelContext_ParallelFor;
  slot_->release_status = api.ReleaseStatus;
  slot_->context = context;
  slot_->probe_word = probe_word;
  installed_.emplace(tarnel_ep_api::HostParallel{ort_parallel_for, slot_, probe_word});
}

Guard::~Guard() {
  if (!installed_) return;
  installed_.reset();
  if (owned_) {
    delete slot_;
  } else {
    t_slot.lent = false;
  }
}

}  // namespace tarnel_ep_plugin::host_pool
