// Kernel benchmarks' stand-in for a session of one intra-op thread.
#pragma once

#include <cstddef>
#include <utility>

#include "ep_api/host_parallel.h"
#include "ep_cpu/scheduling/loops/parallel.h"

namespace tarnel_bench {

// Calls f as a kernel runs in a session of one intra-op thread: a host is
// present and every loop runs on the calling thread.
template <class F>
decltype(auto) as_one_intra_op_thread(F&& f) {
  tarnel_ep_api::HostParallel hp;
  hp.parallel_for = [](void*, size_t n, tarnel_ep_api::host_parallel::TaskRef task,
                       const tarnel_ep_api::HostParallel&) {
    for (size_t i = 0; i < n; ++i) task(i);
  };
  tarnel_ep_api::host_parallel::Installed host(hp);
  tarnel_ep_cpu::task_runtime::testing::ForceSerial serial;
  return std::forward<F>(f)();
}

}  // namespace tarnel_bench
