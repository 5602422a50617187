// A kernel's dense f32 copy of one constant input, made at most once.
#pragma once

#include <atomic>
#include <vector>

#include "ep_cpu/kernels/once_cell.h"

namespace tarnel_ep_cpu::kernels::governed_weight_cache {

// Whether kernels created from now on cache their converted constant inputs.
// Initially true; nothing in the library clears it.
inline std::atomic<bool> MATMUL_DENSE_CACHE_ENABLED{true};

struct GovernedWeightCache {
  OnceCell<std::vector<float>> cached_values;
  bool caching_enabled = MATMUL_DENSE_CACHE_ENABLED.load(std::memory_order_relaxed);
};

}  // namespace tarnel_ep_cpu::kernels::governed_weight_cache
