/*
 * Counts expert routes and mapped weight regions, and reads the host-cache byte budget from the
 * environment. Recording a route updates the lock-free totals first, then the per-expert map, then
 * the per-layer map. The two maps have separate locks that are never held together, so a reader
 * may see one updated before the other. The accessors return copies made under the matching lock,
 * which stay as they were while recording goes on.
 */
#include "ep_cpu/weight_offload.h"

#include <cstdlib>

#include "ir/env_vars.h"
#include "ir/fault.h"

namespace tarnel_ep_cpu {

namespace {

using tarnel_memory_api::PoisonGuard;

constexpr uint64_t kIsizeMax = (uint64_t{1} << 63) - 1;

// Sticks at UINT64_MAX instead of wrapping. The test subtracts, so it cannot overflow itself: a =
// UINT64_MAX - 1 and b = 3 compare UINT64_MAX - 1 > UINT64_MAX - 3, which gives UINT64_MAX.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

WeightOffloadMetrics& WeightOffloadMetrics::global() {
  static WeightOffloadMetrics* const metrics = new WeightOffloadMetrics;  // never destroyed
  return *metrics;
}

void WeightOffloadMetrics::record_routes(tarnel_ir::NodeId node, const std::map<uint64_t, uint64_t>& routes) {
  uint64_t pairs = 0;
  for (const auto& [expert, count] : routes) pairs += count;  // the totals wrap
  const uint64_t experts = routes.size();
  route_events.fetch_add(1, std::memory_order_relaxed);
  routed_pairs.fetch_add(pairs, std::memory_order_relaxed);
  routed_experts.fetch_add(experts, std::memory_order_relaxed);
  {
    PoisonGuard g(routes_mutex_);
    if (g.poisoned()) tarnel_ir::fault("weight-offload metrics lock poisoned");
    for (const auto& [expert, count] : routes) {
      uint64_t& total = expert_routes_[expert];
      total = saturating_add(total, count);
    }
  }
  PoisonGuard g(layers_mutex_);
  if (g.poisoned()) tarnel_ir::fault("weight-offload layer metrics lock poisoned");
  WeightOffloadLayerStats& layer = layers_[node];
  layer.events = saturating_add(layer.events, 1);
  layer.routed_pairs = saturating_add(layer.routed_pairs, pairs);
  layer.routed_experts = saturating_add(layer.routed_experts, experts);
  for (const auto& [expert, count] : routes) {
    uint64_t& total = layer.expert_routes[expert];
    total = saturating_add(total, count);
  }
}

// Takes over the whole batch or nothing: new regions gather in `fresh` and the sum in a local
// total, and the members change only after the last check has passed. A region already recorded,
// or repeated within the batch, adds no bytes.
std::expected<void, std::string> WeightOffloadMetrics::record_mapped_regions(
    std::span<const ExternalMmapRegion> regions) {
  PoisonGuard g(regions_mutex_);
  if (g.poisoned()) tarnel_ir::fault("weight-offload mapped-region lock poisoned");
  std::set<ExternalMmapRegion> fresh;
  uint64_t total = mapped_bytes_;
  for (const ExternalMmapRegion& r : regions) {
    uint64_t end = 0;
    if (__builtin_add_overflow(r.offset, r.length, &end)) return std::unexpected("mapped region endpoint overflow");
    // An end of exactly 2^63 - 1 still passes.
    if (end > kIsizeMax) return std::unexpected("mapped region endpoint exceeds isize::MAX");
    if (mapped_regions_.contains(r) || fresh.contains(r)) continue;
    fresh.insert(r);
    if (__builtin_add_overflow(total, r.length, &total)) return std::unexpected("mapped byte total overflow");
  }
  // merge relinks the set's nodes without copying them, so this step allocates nothing.
  mapped_regions_.merge(fresh);
  mapped_bytes_ = total;
  return {};
}

std::map<uint64_t, uint64_t> WeightOffloadMetrics::expert_routes() const {
  PoisonGuard g(routes_mutex_);
  return expert_routes_;
}

std::map<tarnel_ir::NodeId, WeightOffloadLayerStats> WeightOffloadMetrics::layers() const {
  PoisonGuard g(layers_mutex_);
  return layers_;
}

std::pair<std::set<ExternalMmapRegion>, uint64_t> WeightOffloadMetrics::mapped_regions() const {
  PoisonGuard g(regions_mutex_);
  return {mapped_regions_, mapped_bytes_};
}

// An unset variable gives default_bytes. A value that does not parse is an error, not a reason to
// fall back to the default.
tarnel_memory_api::MemoryResult<uint64_t> effective_host_budget_u64(uint64_t default_bytes) {
  const char* raw = tarnel_ir::env::raw(tarnel_ir::env::kWeightOffloadHostBytes);
  if (raw == nullptr) return default_bytes;
  if (!tarnel_ir::env::is_utf8(raw)) {
    return std::unexpected(tarnel_memory_api::MemoryError::ReservationRefused{
        "host", "host-cache byte budget is not valid UTF-8", default_bytes});
  }
  const auto value = tarnel_ir::env::number_from(tarnel_ir::env::kWeightOffloadHostBytes, raw);
  if (!value) {
    return std::unexpected(tarnel_memory_api::MemoryError::ReservationRefused{
        "host", "host-cache byte budget must be an unsigned decimal byte count", default_bytes});
  }
  return *value;
}

}  // namespace tarnel_ep_cpu
