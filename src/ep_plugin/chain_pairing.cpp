#include "ep_plugin/chain_pairing.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnel_ep_plugin::ep {

using compute::CompiledKernelEntry;
using compute::NodeInputSource;
using compute::NodeOutputSink;
using tarnel_ir::NodeIndex;
using tarnel_ir::ValueIndex;

namespace {

bool is_op(const tarnel_ir::Node& node, std::string_view op) {
  const size_t inputs = op == "Erf" || op == "Softmax" ? 1 : 2;
  return node.op_type == op && (node.domain.empty() || node.domain == "ai.onnx") && node.inputs.size() == inputs &&
         node.outputs.size() == 1;
}

struct Chain {
  const tarnel_ir::GraphView& view;
  const graph_reader::OutboundGraphReader& read;
  std::vector<CompiledKernelEntry>& entries;
  compute::SubgraphRouting& routing;

  // Node n's one output, when it is Float32, held between kernels and read
  // by one node of the group alone, as its input `slot` (counted in the
  // routing too: a node folded into another has its readers read the
  // other's value); that node.
  std::optional<NodeIndex> sole_reader(NodeIndex n, uint32_t slot) const {
    if (entries[n].applied_by_producer || entries[n].output_dtypes.size() != 1 ||
        entries[n].output_dtypes[0] != tarnel_ir::DataType::Float32 || routing.node_outputs[n].size() != 1 ||
        routing.node_outputs[n][0].kind != NodeOutputSink::Kind::Intermediate)
      return std::nullopt;
    const auto uses = view.consumers(view.node_outputs(n)[0]);
    if (uses.size() != 1 || uses[0].slot != slot) return std::nullopt;
    if (compute::readers_of(routing, routing.node_outputs[n][0].index) != 1) return std::nullopt;
    return uses[0].node;
  }

  // Input 1 of node n: a constant initializer of one element and of rank at
  // most `rank`; its rank.
  std::optional<size_t> one_constant(NodeIndex n, size_t rank) const {
    const auto v = view.node_inputs(n)[1];
    if (!v) return std::nullopt;
    const tarnel_ir::Value& value = view.value(*v);
    if (!value.name || !read.constant_initializers.contains(*value.name) ||
        value.dtype != tarnel_ir::DataType::Float32 || value.shape.size() > rank)
      return std::nullopt;
    const bool one = std::ranges::all_of(value.shape, [](const tarnel_ir::Dim& d) { return d.as_static() == 1u; });
    return one ? std::optional(value.shape.size()) : std::nullopt;
  }

  // Node n, run by another kernel now, reads and writes nothing.
  void taken(NodeIndex n) {
    std::ranges::fill(routing.node_inputs[n], NodeInputSource::absent());
    std::ranges::fill(routing.node_outputs[n], NodeOutputSink::absent());
    entries[n].applied_by_producer = true;
  }

  // The extents of value v when the graph knows them all.
  std::optional<std::vector<uint64_t>> static_extents(ValueIndex v) const {
    std::vector<uint64_t> extents;
    for (const tarnel_ir::Dim& d : view.value(v).shape) {
      if (!d.as_static()) return std::nullopt;
      extents.push_back(*d.as_static());
    }
    return extents;
  }

  void offer_softmax(NodeIndex softmax) {
    const auto u = view.node_inputs(softmax)[0];
    if (!u || !view.cache().producer_of[*u] || entries[softmax].applied_by_producer) return;
    const NodeIndex add = *view.cache().producer_of[*u];
    if (!is_op(view.node(add), "Add") || sole_reader(add, 0) != softmax) return;
    const auto t = view.node_inputs(add)[0];
    if (!t || !view.cache().producer_of[*t]) return;
    const NodeIndex div = *view.cache().producer_of[*t];
    if (!is_op(view.node(div), "Div") || !entries[div].siblings.empty() || sole_reader(div, 0) != add) return;
    // Every extent known, so that the Add's output is seen to be shaped
    // like the scores.
    const auto s = view.node_inputs(div)[0];
    const auto mask = view.node_inputs(add)[1];
    if (!s || !mask) return;
    const std::optional<std::vector<uint64_t>> scores = static_extents(*s), m = static_extents(*mask);
    if (!scores || !m || scores->empty() || m->size() > scores->size() || !one_constant(div, scores->size())) return;
    for (size_t a = 0; a < m->size(); ++a) {
      const uint64_t d = (*m)[m->size() - 1 - a];
      if (d != 1 && d != (*scores)[scores->size() - 1 - a]) return;
    }
    if (!entries[softmax].kernel->take_divided_masked_input(scores->size())) return;
    routing.node_inputs[softmax] = {routing.node_inputs[div][0], routing.node_inputs[div][1],
                                    routing.node_inputs[add][1]};
    for (NodeIndex n : std::array{div, add}) taken(n);
  }

  void offer_residual(NodeIndex add) {
    for (uint32_t slot : {0u, 1u}) {
      const auto own = view.node_inputs(add)[slot], other = view.node_inputs(add)[1 - slot];
      if (!own || !other || own == other || !view.cache().producer_of[*own]) continue;
      const NodeIndex n = *view.cache().producer_of[*own];
      if (!entries[n].siblings.empty() || sole_reader(n, slot) != add) continue;
      // The node runs before the Add: the other operand must be written by
      // then (two branches meeting, as a downsampling shortcut's Conv and the
      // main path's last, may run in either order).
      if (const auto& writer = view.cache().producer_of[*other]; writer && *writer > n) continue;
      // Both operands of every extent the graph knows, and equal: the Add
      // broadcasts nothing.
      const std::optional<std::vector<uint64_t>> a = static_extents(*own), b = static_extents(*other);
      if (!a || !b || *a != *b || view.value(*other).dtype != tarnel_ir::DataType::Float32) continue;
      if (!entries[n].kernel->take_residual(tarnel_ir::DataType::Float32, slot)) continue;
      routing.node_inputs[n].push_back(routing.node_inputs[add][1 - slot]);
      routing.node_outputs[n][0] = routing.node_outputs[add][0];
      taken(add);
      return;
    }
  }

  void offer_gelu(NodeIndex erf) {
    const auto y = view.node_inputs(erf)[0];
    if (!y || !view.cache().producer_of[*y]) return;
    const NodeIndex div = *view.cache().producer_of[*y];
    if (!is_op(view.node(div), "Div") || !entries[div].siblings.empty() || sole_reader(div, 0) != erf) return;
    const std::optional<NodeIndex> add = sole_reader(erf, 0);
    if (!add || !is_op(view.node(*add), "Add")) return;
    const std::optional<NodeIndex> mul = sole_reader(*add, 1);
    if (!mul || !is_op(view.node(*mul), "Mul") || view.node_inputs(*mul)[0] != view.node_inputs(div)[0]) return;
    const std::optional<NodeIndex> half = sole_reader(*mul, 0);
    if (!half || !is_op(view.node(*half), "Mul") || entries[*half].applied_by_producer ||
        entries[*half].output_dtypes.size() != 1 || entries[*half].output_dtypes[0] != tarnel_ir::DataType::Float32 ||
        routing.node_outputs[*half].size() != 1 || routing.node_outputs[*half][0].kind == NodeOutputSink::Kind::Absent)
      return;
    // The rank of x as far as the graph knows it (an unknown rank reads as
    // 0): parameters of no higher rank leave every node's shape the Div's.
    const auto x = view.node_inputs(div)[0];
    const std::optional<size_t> c = one_constant(div, SIZE_MAX);
    if (!x || !c) return;
    const size_t rank = std::max(*c, view.value(*x).shape.size());
    if (!one_constant(*add, rank) || !one_constant(*half, rank)) return;
    if (!entries[div].kernel->take_erf_gelu()) return;
    std::vector<NodeInputSource>& ins = routing.node_inputs[div];
    ins.push_back(routing.node_inputs[*add][1]);
    ins.push_back(routing.node_inputs[*half][1]);
    routing.node_outputs[div][0] = routing.node_outputs[*half][0];
    for (NodeIndex n : std::array{erf, *add, *mul, *half}) taken(n);
  }
};

// Runs `offer` on every node of the group whose kind `pick` accepts, when
// the entries and the routing are the group's.
template <class Pick, class Offer>
void offer_each(const tarnel_ir::GraphView& view, const graph_reader::OutboundGraphReader& read,
                std::vector<CompiledKernelEntry>& entries, compute::SubgraphRouting& routing, Pick pick, Offer offer) {
  if (entries.size() != view.node_count() || routing.node_inputs.size() != entries.size() ||
      routing.node_outputs.size() != entries.size())
    return;
  Chain chain{view, read, entries, routing};
  for (NodeIndex m : view.nodes())
    if (pick(view.node(m), entries[m])) offer(chain, m);
}

}  // namespace

void pair_erf_gelus(const tarnel_ir::GraphView& view, const graph_reader::OutboundGraphReader& read,
                    std::vector<CompiledKernelEntry>& entries, compute::SubgraphRouting& routing) {
  offer_each(
      view, read, entries, routing,
      [](const tarnel_ir::Node& node, const CompiledKernelEntry& e) {
        return is_op(node, "Erf") && !e.applied_by_producer;
      },
      [](Chain& chain, NodeIndex m) { chain.offer_gelu(m); });
}

void pair_residual_adds(const tarnel_ir::GraphView& view, const graph_reader::OutboundGraphReader& read,
                        std::vector<CompiledKernelEntry>& entries, compute::SubgraphRouting& routing) {
  offer_each(
      view, read, entries, routing,
      [](const tarnel_ir::Node& node, const CompiledKernelEntry& e) {
        return is_op(node, "Add") && !e.applied_by_producer && e.output_dtypes.size() == 1 &&
               e.output_dtypes[0] == tarnel_ir::DataType::Float32;
      },
      [](Chain& chain, NodeIndex m) { chain.offer_residual(m); });
}

void pair_divided_masked_softmaxes(const tarnel_ir::GraphView& view, const graph_reader::OutboundGraphReader& read,
                                   std::vector<CompiledKernelEntry>& entries,
                                   compute::SubgraphRouting& routing) {
  offer_each(
      view, read, entries, routing,
      [](const tarnel_ir::Node& node, const CompiledKernelEntry& e) {
        return is_op(node, "Softmax") && e.output_dtypes.size() == 1 &&
               e.output_dtypes[0] == tarnel_ir::DataType::Float32;
      },
      [](Chain& chain, NodeIndex m) { chain.offer_softmax(m); });
}

}  // namespace tarnel_ep_plugin::ep
