// Which logical CPUs belong to which NUMA node, read from the Linux node files
// on every call (nothing is cached), narrowed to the CPUs a thread may use and
// used to divide decode workers among the nodes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

namespace tarnel_ep_cpu::decode_affinity {

using CpuList = std::vector<size_t>;

// One node's share of a worker split.
struct NodeShard {
  CpuList cpus;        // pin targets of the shard's workers (the node's whole list)
  size_t node = 0;     // NUMA node index
  size_t workers = 0;  // workers placed on the shard
  bool operator==(const NodeShard&) const = default;
};

struct NumaTopology {
  // Node index -> the node's CPUs in the order of its cpulist file; never empty.
  std::map<size_t, CpuList> nodes;

  // Reads <root>/sys/devices/system/node: nodes with at least one CPU, any
  // number of them; none when the directory cannot be listed or an entry name
  // is not UTF-8.
  static std::optional<std::map<size_t, CpuList>> detect_linux_nodes();
  static std::optional<std::map<size_t, CpuList>> detect_linux_nodes_in(const std::filesystem::path& node_dir);

  // The host's topology when it has at least two nodes with CPUs.
  static std::optional<NumaTopology> detect();

  // Only the allowed CPUs (list order kept) and only nodes that keep one;
  // without a list an unchanged copy.
  NumaTopology restrict_to_allowed(const std::optional<CpuList>& allowed) const;

  // Offers each node workers / nodes workers (the first workers % nodes nodes
  // one more); a node takes at most its CPU count and passes no surplus on.
  // None unless at least two nodes take a worker.
  std::optional<std::vector<NodeShard>> split_workers(size_t workers) const;

  bool operator==(const NumaTopology&) const = default;
};

// Whether exactly one node holds usable CPUs (all CPUs without a list). Reads
// the node directory afresh; a single-node host counts here.
bool host_is_single_numa_node_with_allowed(const std::optional<CpuList>& allowed);

}  // namespace tarnel_ep_cpu::decode_affinity
