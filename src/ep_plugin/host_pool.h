// Lending the host's intra-op pool to the kernels for one compute call.
//
// The host offers its pool through KernelContext_ParallelFor. For the length
// of a call it becomes the calling thread's HostParallel backend, so kernel
// loops that ask HostParallel run on the host's threads. A per-session
// probe word records whether the pool was ever seen running a task on another
// thread; until then kernels run their loops serially on the calling thread.
// Once it has, Guard::run keeps the host's threads with the call (see there),
// and the loops of the call are handed to them rather than to the host's
// parallel-for one by one. A fault inside a task on a host thread is caught
// there and raised again on the thread that issued the loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "ep_api/host_parallel.h"
#include "host_api/ort_api.h"

namespace tarnel_ep_plugin::host_pool {

namespace ort = zendra_ort_sys;

// What the backend's context word points at; one is kept per thread.
struct Crew;
struct PoolSlot {
  decltype(ort::OrtApi::KernelContext_ParallelFor) parallel_for = nullptr;
  decltype(ort::OrtApi::ReleaseStatus) release_status = nullptr;
  const ort::OrtKernelContext* context = nullptr;
  std::atomic<int32_t>* probe_word = nullptr;
  const void* group = nullptr;  // the compiled group, whose calls' loop counts are remembered
  Crew* crew = nullptr;  // while the call's body runs with the host's threads resident
  uint32_t loops = 0;    // loops the call has issued on the pool so far
};

// Whether the session lets its intra-op threads spin between loops: on unless
// its "session.intra_op.allow_spinning" entry is "0". Calls keep the host's
// threads with them (Guard::run) only where those threads would spin anyway.
bool session_spins(const ort::OrtApi& api, const ort::OrtSessionOptions* options);

// Installs the host pool as the thread's backend until destroyed, then puts
// back what was there. Installs nothing for a null kernel context or a host
// without KernelContext_ParallelFor. Guards nest.
class [[nodiscard]] Guard {
 public:
  // The probe word is the session's (every group of a session runs on one
  // pool); `group` names the compiled group, the probe word when null.
  Guard(const ort::OrtApi& api, const ort::OrtKernelContext* context, std::atomic<int32_t>* probe_word,
        const void* group = nullptr);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  bool installed() const { return installed_.has_value(); }

  // Runs body() for the call and returns what it returns. Once the pool has
  // proven to run tasks elsewhere, the body runs as one task of a host
  // parallel-for whose other tasks stay with the call until it ends and take
  // the units of every loop it starts: each loop then costs one store the
  // spinning threads see, where the host's parallel-for took some 5 us to
  // start its eighth thread (8 Zen 5 cores), once per loop.
  template <class F>
  std::invoke_result_t<F&> run(F&& body) {
    using R = std::invoke_result_t<F&>;
    if (!resident_possible()) {
      R r = body();
      note_loops();
      return r;
    }
    std::optional<R> out;
    auto call = [&] { out.emplace(body()); };
    run_resident(tarnel_ep_api::host_parallel::TaskRef{[](void* c, size_t) { (*static_cast<decltype(call)*>(c))(); },
                                                       &call});
    if (!out) out.emplace(body());  // the host never ran the body's task on this thread
    note_loops();
    return std::move(*out);
  }

 private:
  bool resident_possible() const;
  // Remembers how many loops the call issued, for the next call with the
  // same probe word.
  void note_loops() const;
  // Runs body(0) as the leading task of a resident crew; leaves it unrun when
  // the host does not hand this thread a task. Faults of the body are raised
  // here.
  void run_resident(tarnel_ep_api::host_parallel::TaskRef body);

  std::optional<tarnel_ep_api::host_parallel::Installed> installed_;
  PoolSlot* slot_ = nullptr;
  bool owned_ = false;  // a nested guard's own slot
  uint64_t begun_ = 0;  // for the loop timeline
};

// The backend's parallel-for: runs every task through the host's
// KernelContext_ParallelFor (context = the PoolSlot). A loop of more than one
// task probes while the word is not yet -1. When the host call fails, all
// tasks run one after another on the calling thread.
void ort_parallel_for(void* context, size_t n, tarnel_ep_api::host_parallel::TaskRef task,
                      const tarnel_ep_api::HostParallel& self);

}  // namespace tarnel_ep_plugin::host_pool
