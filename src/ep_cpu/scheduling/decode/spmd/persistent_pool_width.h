// How the persistent SPMD decode pool's workers are laid out over the usable
// CPUs: one shard per NUMA node when the workers split across nodes, else one
// shard over the allowed CPUs, always holding CPUs back for the dispatcher.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "ep_cpu/scheduling/topology/core_topology.h"
#include "ep_cpu/scheduling/topology/numa_topology.h"

namespace tarnel_ep_cpu::persistent_pool_width {

using decode_affinity::CpuList;
using decode_affinity::NodeShard;

struct PoolLayoutRequest {
  std::optional<CpuList> allowed;
  size_t width = 0;                                     // requested workers
  std::optional<core_topology::CoreTopology> topology;  // core topology
  std::optional<decode_affinity::NumaTopology> numa;
  size_t available = 0;  // CPUs reported by the runtime, 0 when unknown
  size_t reserve = 1;    // CPUs held back for the dispatcher per shard
};

struct ResolvedPoolLayout {
  std::vector<NodeShard> shards;
  bool capped = false;  // a single-shard layout got fewer workers than asked
};

ResolvedPoolLayout resolve_pool_layout(const PoolLayoutRequest& request);

// Workers of a single shard for T requested workers over C usable CPUs with L
// distinct physical cores (0 without a topology), holding `reserve` back.
size_t single_shard_workers(size_t t, size_t c, size_t l, size_t reserve);

}  // namespace tarnel_ep_cpu::persistent_pool_width
