/*
 * Builds a map from NUMA node to CPUs out of the node folder, narrows it to allowed CPUs and
 * divides workers over it. detect_linux_nodes_in does the reading; detect adds the demand for two
 * nodes, and host_is_single_numa_node_with_allowed applies its own count to a fresh read.
 * restrict_to_allowed returns a new topology that can have fewer than two nodes, which
 * split_workers answers with none. The ordered map makes lower node indices come first in a split.
 */
#include "ep_cpu/scheduling/topology/numa_topology.h"

#include <algorithm>
#include <set>
#include <string>

#include "ep_cpu/scheduling/topology/system_files.h"
#include "ir/env.h"

namespace tarnel_ep_cpu::decode_affinity {

namespace {
// The kernel never writes wider ranges; this keeps a corrupt file from
// expanding into billions of entries.
constexpr size_t kMaxNodeSpan = size_t{1} << 22;
}  // namespace

std::optional<std::map<size_t, CpuList>> NumaTopology::detect_linux_nodes() {
  return detect_linux_nodes_in(system_files::node_dir());
}

std::optional<std::map<size_t, CpuList>> NumaTopology::detect_linux_nodes_in(const std::filesystem::path& node_dir) {
  const std::optional<std::vector<std::string>> names = system_files::list_names(node_dir);
  if (!names) return std::nullopt;
  std::map<size_t, CpuList> nodes;
  for (const std::string& name : *names) {
    // Unlike the CPU folder scan, which skips such a name, this gives up on the whole detection.
    if (!tarnel_ir::env::is_utf8(name)) return std::nullopt;
    if (name.size() <= 4 || name.compare(0, 4, "node") != 0) continue;
    auto index = tarnel_ir::env::parse_unsigned(std::string_view(name).substr(4));
    if (!index) continue;
    auto text = system_files::read_file(node_dir / name / "cpulist");
    if (!text) continue;
    CpuList cpus = system_files::parse_cpu_list(*text, kMaxNodeSpan);
    // A node that has memory but no CPUs has an empty list and is left out, so it does not count
    // towards the node totals.
    if (cpus.empty()) continue;
    nodes[static_cast<size_t>(*index)] = std::move(cpus);
  }
  return nodes;
}

std::optional<NumaTopology> NumaTopology::detect() {
  auto nodes = detect_linux_nodes();
  if (!nodes || nodes->size() < 2) return std::nullopt;
  return NumaTopology{std::move(*nodes)};
}

NumaTopology NumaTopology::restrict_to_allowed(const std::optional<CpuList>& allowed) const {
  if (!allowed) return *this;
  std::set<size_t> allow(allowed->begin(), allowed->end());
  NumaTopology out;
  for (const auto& [node, cpus] : nodes) {
    CpuList kept;
    for (size_t c : cpus) {
      if (allow.count(c)) kept.push_back(c);
    }
    if (!kept.empty()) out.nodes.emplace(node, std::move(kept));
  }
  return out;
}

std::optional<std::vector<NodeShard>> NumaTopology::split_workers(size_t workers) const {
  if (workers == 0 || nodes.size() <= 1) return std::nullopt;
  size_t n = nodes.size(), base = workers / n, extra = workers % n;
  std::vector<NodeShard> shards;
  size_t pos = 0;
  for (const auto& [node, cpus] : nodes) {
    // 5 workers on 2 nodes give base 2 and extra 1, so the offers are 3 and 2. If the first node
    // has only 2 CPUs it takes 2, and 4 workers are placed in all.
    size_t offer = base + (pos < extra ? 1 : 0);
    size_t take = std::min(offer, cpus.size());
    if (take > 0) shards.push_back(NodeShard{cpus, node, take});
    ++pos;
  }
  // One worker on two nodes is offered as 1 and 0, which leaves a single shard and therefore no
  // split.
  if (shards.size() < 2) return std::nullopt;
  return shards;
}

bool host_is_single_numa_node_with_allowed(const std::optional<CpuList>& allowed) {
  auto nodes = NumaTopology::detect_linux_nodes();
  if (!nodes || nodes->empty()) return false;
  if (!allowed) return nodes->size() == 1;
  std::set<size_t> allow(allowed->begin(), allowed->end());
  size_t count = 0;
  for (const auto& [node, cpus] : *nodes) {
    if (std::any_of(cpus.begin(), cpus.end(), [&](size_t c) { return allow.count(c) != 0; })) ++count;
  }
  return count == 1;
}

}  // namespace tarnel_ep_cpu::decode_affinity
