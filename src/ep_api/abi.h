// Partitioning the nodes a provider supports into groups the host can fuse.
//
// The host fuses each claimed group into one node, so a group must be convex:
// no path may leave it and come back in, or the fused node would depend on
// itself. Supported producers and consumers are joined greedily along the
// graph's edges, in a fixed order, and every join after which the graph with
// each group contracted to one vertex would have a cycle is refused. A refused
// join is never retried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "ir/graph_view.h"

namespace tarnel_ep_api::abi {

using tarnel_ir::NodeIndex;

// One claimed group.
struct SubgraphClaim {
  // Members in ascending NodeIndex order, that is in topological order.
  std::vector<tarnel_ir::NodeId> nodes;
  // Values consumed by a member and produced outside the group (graph inputs,
  // initializers, other nodes' outputs), each once, in order of first use.
  std::vector<tarnel_ir::ValueId> inputs;
  // Values produced by a member that are used outside the group or are graph
  // outputs, each once, in order of first production.
  std::vector<tarnel_ir::ValueId> outputs;
  bool operator==(const SubgraphClaim&) const = default;
};

// Disjoint sets over node indices 0..n-1: union by size (the lower index wins
// a tie), no path compression.
class UnionFind {
 public:
  explicit UnionFind(size_t n);
  size_t find(size_t i) const;
  void union_sets(size_t a, size_t b);

 private:
  std::vector<size_t> parent_;
  std::vector<size_t> size_;
};

class OrtGraphView {
 public:
  explicit OrtGraphView(const tarnel_ir::GraphView& view) : view_(&view) {}
  const tarnel_ir::GraphView& view() const { return *view_; }

  // Whether the edge from a producer through one of its output values to a
  // consumer may join their groups.
  using JoinFilter = std::function<bool(NodeIndex producer, tarnel_ir::ValueIndex value, NodeIndex consumer)>;

  // The claims over the nodes `supported` accepts (asked once per node, in
  // ascending index order), ordered by each group's lowest node index; edges
  // `joinable` refuses (when given) join nothing. A view of 2^32 nodes or
  // more faults ("node count exceeds u32").
  std::vector<SubgraphClaim> partition(const std::function<bool(NodeIndex)>& supported,
                                       const JoinFilter& joinable = {}) const;

  // Whether joining the sets of a and b keeps the contracted graph acyclic;
  // `sets` is not changed.
  bool merge_preserves_convexity(const UnionFind& sets, NodeIndex a, NodeIndex b) const;

  // The claim of one group, given its members in ascending order.
  SubgraphClaim claim_for_component(std::span<const NodeIndex> members) const;

 private:
  const tarnel_ir::GraphView* view_;
};

}  // namespace tarnel_ep_api::abi
