#include "ep_cpu/task_runtime/general_pool.h"

#include <oneapi/tbb/info.h>

namespace tarnel_ep_cpu::general_pool {

// NOTE: unbounded stand-in; the decode-budget bound replaces it.
oneapi::tbb::task_arena& arena() {
  static oneapi::tbb::task_arena a(oneapi::tbb::info::default_concurrency());
  return a;
}

size_t num_threads() { return static_cast<size_t>(arena().max_concurrency()); }

}  // namespace tarnel_ep_cpu::general_pool
