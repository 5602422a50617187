// Process-wide statistics of mixture-of-experts weight offload, and the
// host-cache byte budget override.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "ir/ids.h"
#include "loader/weights.h"
#include "memory_api/error.h"
#include "memory_api/poison_lock.h"
#include "memory_api/region.h"

namespace tarnel_ep_cpu {

using tarnel_memory_api::ExternalMmapRegion;

struct WeightOffloadLayerStats {
  uint64_t events = 0;
  uint64_t routed_pairs = 0;
  uint64_t routed_experts = 0;
  std::map<uint64_t, uint64_t> expert_routes;  // expert index -> routed pairs
  bool operator==(const WeightOffloadLayerStats&) const = default;
};

// Statistics for inspection; nothing in the provider reads them back. The
// counters are updated outside any lock; the maps and the region set each
// have their own lock and only grow.
class WeightOffloadMetrics {
 public:
  // The process-wide instance, created on first use and never destroyed.
  static WeightOffloadMetrics& global();

  // One routing event of a MoE node: each routed expert with its number of
  // (row, expert) pairs. An empty map still counts as an event.
  void record_routes(tarnel_ir::NodeId node, const std::map<uint64_t, uint64_t>& routes);
  // Adds the regions not yet recorded and their bytes; on failure records
  // nothing of this call.
  tarnel_loader::WeightRangeResult<void> record_mapped_regions(std::span<const ExternalMmapRegion> regions);

  std::map<uint64_t, uint64_t> expert_routes() const;
  std::map<tarnel_ir::NodeId, WeightOffloadLayerStats> layers() const;
  std::pair<std::set<ExternalMmapRegion>, uint64_t> mapped_regions() const;

  std::atomic<uint64_t> route_events{0};
  std::atomic<uint64_t> routed_pairs{0};
  std::atomic<uint64_t> routed_experts{0};
  // Kept by the expert host cache.
  std::atomic<uint64_t> mmap_read_bytes{0};
  std::atomic<uint64_t> live_dequantized_experts{0};
  std::atomic<uint64_t> peak_dequantized_experts{0};
  std::atomic<uint64_t> host_cache_hits{0};
  std::atomic<uint64_t> host_cache_misses{0};
  std::atomic<uint64_t> host_cache_evicted_bytes{0};
  std::atomic<uint64_t> host_cache_budget_bytes{0};
  std::atomic<uint64_t> peak_host_cache_budget_bytes{0};
  std::atomic<uint64_t> owned_host_cache_bytes{0};
  std::atomic<uint64_t> peak_owned_host_cache_bytes{0};
  std::atomic<uint64_t> host_cache_evictions{0};

 private:
  mutable tarnel_memory_api::PoisonMutex routes_mutex_;
  std::map<uint64_t, uint64_t> expert_routes_;
  mutable tarnel_memory_api::PoisonMutex layers_mutex_;
  std::map<tarnel_ir::NodeId, WeightOffloadLayerStats> layers_;
  mutable tarnel_memory_api::PoisonMutex regions_mutex_;
  std::set<ExternalMmapRegion> mapped_regions_;
  uint64_t mapped_bytes_ = 0;
};

// The host-cache byte budget: ZENDRA_WEIGHT_OFFLOAD_HOST_BYTES when set (read
// at every call, not trimmed), otherwise `default_bytes`. A set value that is
// not valid UTF-8 or not an unsigned decimal byte count is an error, never a
// fallback.
tarnel_memory_api::MemoryResult<uint64_t> effective_host_budget_u64(uint64_t default_bytes);

}  // namespace tarnel_ep_cpu
