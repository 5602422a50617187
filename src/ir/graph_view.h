// Dense read-only view of a graph: live nodes numbered 0.. in topological
// order, live values numbered 0.. in ascending id order, and node inputs,
// node outputs and value uses laid out as flat tables with (start, end)
// ranges. Queries are array reads; nothing hashes, sorts or allocates.
//
// The cache keeps no reference to the graph. It must only be used with the
// graph it was built from, unchanged since the build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <utility>
#include <vector>

#include "ir/error.h"
#include "ir/graph.h"

namespace tarnel_ir {

using NodeIndex = uint32_t;   // position in topological order
using ValueIndex = uint32_t;  // position in ascending ValueId order

// One use of a value in the view: the using node's position and its input slot.
struct DenseUse {
  NodeIndex node = 0;
  uint32_t slot = 0;
  bool operator==(const DenseUse&) const = default;
};

using IndexRange = std::pair<size_t, size_t>;  // [start, end) into a flat table

struct GraphViewCache {
  std::vector<NodeId> node_ids;                          // by NodeIndex: the topological order
  std::vector<ValueId> value_ids;                        // by ValueIndex
  std::vector<std::optional<NodeIndex>> node_index_of;   // by NodeId; none for free slots
  std::vector<std::optional<ValueIndex>> value_index_of; // by ValueId; none for free slots
  std::vector<IndexRange> input_ranges;                  // by NodeIndex, into input_entries
  std::vector<std::optional<ValueIndex>> input_entries;  // none for an absent optional input
  std::vector<IndexRange> output_ranges;                 // by NodeIndex, into output_entries
  std::vector<ValueIndex> output_entries;
  std::vector<std::optional<NodeIndex>> producer_of;     // by ValueIndex
  std::vector<IndexRange> consumer_ranges;               // by ValueIndex, into consumer_entries
  // Within one value's range: by consumer NodeId ascending, then slot; so in
  // general not sorted by NodeIndex.
  std::vector<DenseUse> consumer_entries;
  std::vector<bool> is_initializer;                      // by ValueIndex

  // Fails only with IrError::CycleDetected. Expects a graph whose links are
  // valid (what validate accepts); a node naming a value that is not live
  // faults.
  static IrResult<GraphViewCache> build(const Graph& graph);
};

class GraphView {
 public:
  GraphView(const Graph& graph, const GraphViewCache& cache) : graph_(&graph), cache_(&cache) {}

  const Graph& graph() const { return *graph_; }
  const GraphViewCache& cache() const { return *cache_; }
  size_t node_count() const { return cache_->node_ids.size(); }
  size_t value_count() const { return cache_->value_ids.size(); }

  const Node& node(NodeIndex n) const;
  const Value& value(ValueIndex v) const;
  std::span<const std::optional<ValueIndex>> node_inputs(NodeIndex n) const;
  std::span<const ValueIndex> node_outputs(NodeIndex n) const;
  std::span<const DenseUse> consumers(ValueIndex v) const;
  // The positions 0 .. node_count - 1.
  std::ranges::iota_view<NodeIndex, NodeIndex> nodes() const;

 private:
  const Graph* graph_;
  const GraphViewCache* cache_;
};

}  // namespace tarnel_ir
