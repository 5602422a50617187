/*
 * Flattens a graph into index tables and answers queries from them. The build first fixes the
 * numbering of nodes and values, then walks the nodes twice: once to fill the input and output
 * tables and count uses, once to place each use in the room reserved by those counts. The view's
 * lookups check an index and read the tables, going back to the graph for a full node or value.
 * The tables hold positions and ids, so they stop matching a graph that is edited after the build.
 */
#include "ir/graph_view.h"

#include <limits>

#include "ir/fault.h"

namespace tarnel_ir {

namespace {

// Indices run to 2^32 - 1, so a count of exactly 2^32 still passes the checks on k below.
constexpr uint64_t kIndexLimit = uint64_t{1} << 32;

// The span points into the given vector and is usable only while that vector stays unchanged.
// Equal start and end give an empty span.
template <class T>
std::span<const T> slice(const std::vector<IndexRange>& ranges, const std::vector<T>& entries, size_t at,
                         const char* what) {
  if (at >= ranges.size()) fault(what);
  const auto [start, end] = ranges[at];
  return std::span<const T>(entries).subspan(start, end - start);
}

}  // namespace

IrResult<GraphViewCache> GraphViewCache::build(const Graph& graph) {
  auto order = graph.topological_order();
  if (!order) return std::unexpected(IrError::CycleDetected{});

  GraphViewCache c;
  c.node_ids = std::move(*order);
  c.value_ids = graph.values.ids();
  const size_t node_count = c.node_ids.size();
  const size_t value_count = c.value_ids.size();

  // Topological order is not sorted by id, so the highest id must be searched for; value_ids
  // ascends, so its last entry is enough. With live nodes 1 and 4 the table gets 5 entries, and 0,
  // 2 and 3 stay empty.
  NodeId max_node(0);
  for (NodeId id : c.node_ids) max_node = std::max(max_node, id);
  c.node_index_of.assign(node_count == 0 ? 0 : size_t{max_node.index()} + 1, std::nullopt);
  for (size_t k = 0; k < node_count; ++k) {
    if (k >= kIndexLimit) fault("node count exceeds u32");
    c.node_index_of[c.node_ids[k].index()] = static_cast<NodeIndex>(k);
  }
  c.value_index_of.assign(value_count == 0 ? 0 : size_t{c.value_ids.back().index()} + 1, std::nullopt);
  for (size_t k = 0; k < value_count; ++k) {
    if (k >= kIndexLimit) fault("value count exceeds u32");
    c.value_index_of[c.value_ids[k].index()] = static_cast<ValueIndex>(k);
  }

  auto position_of = [&](ValueId v, const char* message) -> ValueIndex {
    if (v.index() >= c.value_index_of.size() || !c.value_index_of[v.index()]) fault(message);
    return *c.value_index_of[v.index()];
  };

  // Node inputs and outputs in topological order, counting uses per value.
  std::vector<size_t> use_count(value_count, 0);
  c.input_ranges.reserve(node_count);
  c.output_ranges.reserve(node_count);
  for (NodeId id : c.node_ids) {
    const Node& n = graph.node(id);
    const size_t in_start = c.input_entries.size();
    for (const auto& in : n.inputs) {
      if (!in) {
        c.input_entries.emplace_back(std::nullopt);
        continue;
      }
      const ValueIndex p = position_of(*in, "validated node input must be a live value");
      // Counted per slot: a node reading one value in slots 0 and 2 adds two here and gets two
      // entries in the placement pass.
      ++use_count[p];
      c.input_entries.emplace_back(p);
    }
    c.input_ranges.emplace_back(in_start, c.input_entries.size());
    const size_t out_start = c.output_entries.size();
    for (ValueId out : n.outputs)
      c.output_entries.push_back(position_of(out, "validated node output must be a live value"));
    c.output_ranges.emplace_back(out_start, c.output_entries.size());
  }

  // Consumer ranges by prefix sums, then one placement pass in NodeId order.
  c.consumer_ranges.resize(value_count);
  // Use counts 2, 0, 1 give the ranges [0,2), [2,2), [2,3) and a total of 3. Each cursor then
  // starts at its range's beginning and ends at its end.
  size_t total = 0;
  for (size_t p = 0; p < value_count; ++p) {
    c.consumer_ranges[p] = {total, total + use_count[p]};
    total += use_count[p];
  }
  c.consumer_entries.resize(total);
  std::vector<size_t> cursor(value_count);
  for (size_t p = 0; p < value_count; ++p) cursor[p] = c.consumer_ranges[p].first;
  for (const auto& [id, n] : graph.nodes) {
    if (id.index() >= c.node_index_of.size() || !c.node_index_of[id.index()])
      fault("every live node must have a dense index");
    const NodeIndex ni = *c.node_index_of[id.index()];
    for (size_t i = 0; i < n.inputs.size(); ++i) {
      if (i >= kIndexLimit) fault("node input count exceeds u32");
      if (!n.inputs[i]) continue;
      // Needs no check of its own, because position_of has already faulted on an input without a
      // position.
      const ValueIndex p = *c.value_index_of[n.inputs[i]->index()];
      c.consumer_entries[cursor[p]++] = DenseUse{ni, static_cast<uint32_t>(i)};
    }
  }

  c.producer_of.resize(value_count);
  c.is_initializer.resize(value_count);
  for (size_t p = 0; p < value_count; ++p) {
    const Value& v = graph.value(c.value_ids[p]);
    // A producer id past the table or in a free slot leaves the entry empty.
    if (v.producer && v.producer->index() < c.node_index_of.size())
      c.producer_of[p] = c.node_index_of[v.producer->index()];
    c.is_initializer[p] = graph.initializers.contains(c.value_ids[p]);
  }
  return c;
}

const Node& GraphView::node(NodeIndex n) const {
  if (n >= cache_->node_ids.size()) fault("node index out of range");
  return graph_->node(cache_->node_ids[n]);
}

const Value& GraphView::value(ValueIndex v) const {
  if (v >= cache_->value_ids.size()) fault("value index out of range");
  return graph_->value(cache_->value_ids[v]);
}

std::span<const std::optional<ValueIndex>> GraphView::node_inputs(NodeIndex n) const {
  return slice(cache_->input_ranges, cache_->input_entries, n, "node index out of range");
}

std::span<const ValueIndex> GraphView::node_outputs(NodeIndex n) const {
  return slice(cache_->output_ranges, cache_->output_entries, n, "node index out of range");
}

std::span<const DenseUse> GraphView::consumers(ValueIndex v) const {
  return slice(cache_->consumer_ranges, cache_->consumer_entries, v, "value index out of range");
}

// The exclusive end must itself fit in 32 bits, so this limit is one lower than the one in build.
std::ranges::iota_view<NodeIndex, NodeIndex> GraphView::nodes() const {
  if (cache_->node_ids.size() > std::numeric_limits<NodeIndex>::max()) fault("node count exceeds u32");
  return std::views::iota(NodeIndex{0}, static_cast<NodeIndex>(cache_->node_ids.size()));
}

}  // namespace tarnel_ir
