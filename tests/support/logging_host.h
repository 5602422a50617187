// A host pool that runs its tasks one after the other on the calling thread
// and logs each loop's task count: for tests of where a kernel's loops go and
// of what the thread's last loop leaves noted.
#pragma once

#include <cstddef>
#include <vector>

#include "ep_api/host_parallel.h"

namespace tarnel_test {

struct LoggingHost {
  std::vector<size_t> loops;
  static void parallel_for(void* ctx, size_t n, tarnel_ep_api::host_parallel::TaskRef task,
                           const tarnel_ep_api::HostParallel&) {
    static_cast<LoggingHost*>(ctx)->loops.push_back(n);
    for (size_t i = 0; i < n; ++i) task(i);
  }
  tarnel_ep_api::HostParallel backend() { return {&parallel_for, this, nullptr}; }
  // A loop over this pool, as the layer before the kernel under test runs it.
  void run_spread() {
    backend().run(2, [](size_t) {});
  }
};

}  // namespace tarnel_test
