/*
 * Turns a requested worker count into shards with CPUs and worker counts, trying the NUMA split
 * first and falling back to one shard.
 */
#include "ep_cpu/scheduling/decode/spmd/persistent_pool_width.h"

#include <algorithm>

namespace tarnel_ep_cpu::persistent_pool_width {

namespace {
size_t sat_sub(size_t a, size_t b) { return a > b ? a - b : 0; }
}  // namespace

size_t single_shard_workers(size_t t, size_t c, size_t l, size_t reserve) {
  if (c == 0 || reserve == 0) return t;
  // While the workers fit one per physical core, the reserve comes off the cores and not the
  // logical CPUs: 4 workers on 4 cores and 8 CPUs become 3, while 6 workers skip this line and
  // stay 6.
  if (l != 0 && t <= l) return std::max<size_t>(1, std::min(sat_sub(l, reserve), t));
  return t < c ? t : std::max<size_t>(1, sat_sub(c, reserve));
}

ResolvedPoolLayout resolve_pool_layout(const PoolLayoutRequest& request) {
  if (request.numa) {
    auto shards = request.numa->restrict_to_allowed(request.allowed).split_workers(request.width);
    if (shards) {
      if (request.reserve != 0) {
        for (auto& s : *shards) {
          // The floor of 1 keeps a worker even on a shard whose CPUs the reserve would use up.
          s.workers = std::min(s.workers, std::max<size_t>(1, sat_sub(s.cpus.size(), request.reserve)));
        }
      }
      return {std::move(*shards), false};
    }
  }
  NodeShard shard;
  shard.node = 0;
  size_t c = 0, l = 0;
  if (request.allowed) {
    shard.cpus = *request.allowed;
    c = request.allowed->size();
    if (request.available != 0) c = std::min(c, request.available);
    if (request.topology) l = std::min(c, request.topology->leaders_within(*request.allowed).size());
  }
  shard.workers = single_shard_workers(request.width, c, l, request.reserve);
  bool capped = shard.workers < request.width;
  return {{std::move(shard)}, capped};
}

}  // namespace tarnel_ep_cpu::persistent_pool_width
