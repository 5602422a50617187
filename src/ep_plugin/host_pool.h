// Lending the host's intra-op pool to the kernels for one compute call.
//
// The host offers its pool through KernelContext_ParallelFor. For the length
// of a call it becomes the calling thread's HostParallel backend, so kernel
// loops that ask HostParallel run on the host's threads. A per-compute-info
// probe word records whether the pool was ever seen running a task on another
// thread; until then kernels run their loops serially on the calling thread. A fault inside a task on a host thread is caught there and raised
// again on the thread that issued the loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "ep_api/host_parallel.h"
#include "host_api/ort_api.h"

namespace tarnel_ep_plugin::host_pool {

namespace ort = zendra_ort_sys;

// What the backend's context word points at; one is kept per thread.
struct PoolSlot {
  decltype(ort::OrtApi::KernelContext_ParallelFor) parallel_for = nullptr;
  decltype(ort::OrtApi::ReleaseStatus) release_status = nullptr;
  const ort::OrtKernelContext* context = nullptr;
  std::atomic<int32_t>* probe_word = nullptr;
};

// Installs the host pool as the thread's backend until destroyed, then puts
// back what was there. Installs nothing for a null kernel context or a host
// without KernelContext_ParallelFor. Guards nest.
class [[nodiscard]] Guard {
 public:
  Guard(const ort::OrtApi& api, const ort::OrtKernelContext* context, std::atomic<int32_t>* probe_word);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  bool installed() const { return installed_.has_value(); }

 private:
  std::optional<tarnel_ep_api::host_parallel::Installed> installed_;
  PoolSlot* slot_ = nullptr;
  bool owned_ = false;  // a nested guard's own slot
};

// The backend's parallel-for: runs every task through the host's
// KernelContext_ParallelFor (context = the PoolSlot). A loop of more than one
// task probes while the word is not yet -1. When the host call fails, all
// tasks run one after another on the calling thread.
void ort_parallel_for(void* context, size_t n, tarnel_ep_api::host_parallel::TaskRef task,
                      const tarnel_ep_api::HostParallel& self);

}  // namespace tarnel_ep_plugin::host_pool
