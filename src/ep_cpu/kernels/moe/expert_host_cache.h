// The process-wide host cache of dequantized QMoE experts used with weight
// offload on.
//
// Experts are kept under a byte budget (ZENDRA_WEIGHT_OFFLOAD_HOST_BYTES, read
// at every lease; 0, the default, keeps nothing). An expert is admitted only
// once its decayed miss count reaches 2, so a single miss never caches it; a
// newcomer evicts only unleased, unprotected entries with fewer hits than its
// count, and an entry hit more than twice is protected for the next 8 leases.
// Ordered maps keep every tie-break deterministic.
//
// One lock guards the cache state, but the dequantization of a missed expert
// runs without it: an admitted newcomer's bytes are reserved first and the
// key is marked as loading, so other leases of that key wait for the one
// load while leases of other experts (of every other QMoE node) go on.
#pragma once

#include <compare>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "ep_api/error.h"
#include "ep_cpu/kernels/moe/qmoe_expert_source.h"
#include "ep_cpu/kernels/moe/weight_offload.h"
#include "memory_api/region.h"
#include "memory_governor/manager.h"

namespace tarnel_ep_cpu::kernels::qmoe {

using tarnel_ep_api::EpError;
using tarnel_ep_api::Result;

// A leased expert. The cache only shares it, so any expert type serves; the
// holder count tells whether an entry is leased out (above 1).
using ExpertHandle = std::shared_ptr<const void>;
using ExpertLoader = std::function<Result<ExpertHandle>()>;

struct ExpertCacheKey {
  uint32_t layer = 0;
  uint64_t expert = 0;
  uint64_t bits = 0;
  uint64_t block_size = 0;
  // (rows, in_features) of fc1, fc2 and fc3 when present.
  std::vector<std::pair<uint64_t, uint64_t>> shapes;
  // The mapped regions the projections borrow, fc1's first.
  std::vector<tarnel_memory_api::ExternalMmapRegion> regions;
  auto operator<=>(const ExpertCacheKey&) const = default;
  bool operator==(const ExpertCacheKey&) const = default;
};

struct HostCacheEntry {
  ExpertHandle expert;
  uint64_t bytes = 0;
  uint64_t hits = 0;
  uint64_t last_access = 0;
  uint64_t protected_until = 0;
};

struct AdmissionHistory {
  uint64_t count = 0;
  uint64_t last_seen = 0;
};

// The state behind the cache lock. Destroying it withdraws what it published
// from the process totals.
class HostExpertCache {
 public:
  explicit HostExpertCache(WeightOffloadMetrics& metrics) : metrics_(&metrics) {}
  HostExpertCache(const HostExpertCache&) = delete;
  HostExpertCache& operator=(const HostExpertCache&) = delete;
  ~HostExpertCache();

  // Publishes the budget and owned bytes as deltas to the process totals.
  Result<void> record_residency(uint64_t budget);
  // Evicts unleased entries, least recently used first, until the owned
  // bytes fit the budget; fails, evicting nothing, when leased bytes alone
  // exceed it.
  Result<void> trim_to_budget(uint64_t budget);
  // Forgets requests older than 16384 ticks and keeps the history below 4096.
  void prune_history(uint64_t now);
  // Adds evicted entries to the process count.
  Result<void> count_evictions(uint64_t victims);

  std::map<ExpertCacheKey, HostCacheEntry> entries;
  std::map<ExpertCacheKey, AdmissionHistory> history;
  uint64_t owned_bytes = 0;
  uint64_t published_owned_bytes = 0;
  uint64_t published_budget_bytes = 0;
  uint64_t clock = 0;

 private:
  WeightOffloadMetrics* metrics_;
};

struct Lease {
  ExpertHandle expert;
  // This lease dequantized the expert (rather than finding it cached).
  bool loaded = false;
};

// What a test may inspect of the cache.
struct HostCacheSnapshot {
  std::map<ExpertCacheKey, HostCacheEntry> entries;
  std::map<ExpertCacheKey, AdmissionHistory> history;
  uint64_t owned_bytes = 0;
  uint64_t published_owned_bytes = 0;
  uint64_t published_budget_bytes = 0;
  uint64_t clock = 0;
};

class WeightOffloadHostCache final : public ExpertSource {
 public:
  explicit WeightOffloadHostCache(WeightOffloadMetrics& metrics = WeightOffloadMetrics::global(),
                                  uint64_t configured_budget_bytes = 0)
      : configured_budget_bytes_(configured_budget_bytes), metrics_(&metrics), cache_(metrics) {}

  // ZENDRA_WEIGHT_OFFLOAD_HOST_BYTES over the configured 0, unless a
  // governor lease is held (never, in this library).
  Result<uint64_t> effective_budget_bytes() const override;

  // QMoE's lease of one routed expert of the layer `layer`; keyed by the
  // layer, expert, quantization, projection shapes and borrowed regions. A
  // load dequantizes a counted copy and counts its mapped source bytes.
  Result<std::shared_ptr<const DequantizedExpert>> lease_route_first_expert(
      uint32_t layer, int64_t bits, int64_t block_size, uint64_t expert, uint64_t expert_bytes,
      const QuantizedExperts& fc1, const QuantizedExperts& fc2, const QuantizedExperts* fc3) const override;

  // The expert of `key`: cached, admitted and loaded, or loaded uncached.
  // `load` runs without the cache lock.
  Result<Lease> lease(const ExpertCacheKey& key, uint64_t expert_bytes, const ExpertLoader& load) const;

  HostCacheSnapshot snapshot() const;
  WeightOffloadMetrics& metrics() const { return *metrics_; }

 private:
  mutable std::mutex governor_mu_;
  std::optional<tarnel_memory_governor::MemoryLease> governor_lease_;
  uint64_t configured_budget_bytes_;
  WeightOffloadMetrics* metrics_;
  // Leases come through the shared, const source interface; all of this is
  // behind mu_.
  mutable std::mutex mu_;
  mutable std::condition_variable loaded_;
  mutable std::set<ExpertCacheKey> loading_;
  mutable HostExpertCache cache_;
};

using SharedHostCache = std::shared_ptr<WeightOffloadHostCache>;

// The process-wide cache, created on first use and never destroyed.
SharedHostCache default_weight_offload_host_cache();

// Adds the mapped source bytes a load read to the process counter
// ("mmap read byte total overflow").
Result<void> count_mapped_source_bytes(WeightOffloadMetrics& metrics, uint64_t bytes);

// A QMoE lease: the cached or freshly loaded expert; when this lease loaded
// it, the expert's mapped source bytes (`source_bytes`, summed over its
// projections) are counted as read. A failure there releases the expert.
Result<ExpertHandle> lease_counting_reads(const WeightOffloadHostCache& cache, const ExpertCacheKey& key,
                                          uint64_t expert_bytes, const ExpertLoader& load,
                                          const std::function<Result<uint64_t>()>& source_bytes);

}  // namespace tarnel_ep_cpu::kernels::qmoe
