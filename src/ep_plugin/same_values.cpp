/*
 * Finds nodes that would repeat the work of an earlier node and rewires the routing so that one
 * run serves both. A single forward pass replaces each node's inputs by the values they stand for
 * and compares the node with the kept nodes of its op type. Since producers come before their
 * readers, one fold makes the inputs of later nodes equal in turn, and a whole duplicated chain
 * collapses in that pass. The buffer numbers held by readers are rewritten only at the end.
 */
#include "ep_plugin/same_values.h"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace tarnel_ep_plugin::ep {

using compute::CompiledKernelEntry;
using compute::NodeInputSource;
using compute::NodeOutputSink;
using tarnel_ir::Attribute;
using tarnel_ir::ValueId;

namespace {

// Two of these with equal inputs still give different values.
bool draws_random_numbers(std::string_view op) {
  constexpr std::array<std::string_view, 7> kRandom = {"RandomNormal",      "RandomNormalLike", "RandomUniform",
                                                       "RandomUniformLike", "Multinomial",      "Bernoulli",
                                                       "Dropout"};
  return std::ranges::find(kRandom, op) != kRandom.end();
}

// Of the kinds the graph reader keeps; any other kind never compares equal.
bool same_attribute(const Attribute& a, const Attribute& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Attribute::Kind::Int: return *a.as_int() == *b.as_int();
    // By bits: a NaN attribute equals itself, 0 and -0 differ.
    case Attribute::Kind::Float: return std::bit_cast<uint32_t>(*a.as_float()) == std::bit_cast<uint32_t>(*b.as_float());
    case Attribute::Kind::String: return *a.as_bytes() == *b.as_bytes();
    case Attribute::Kind::Ints: return *a.as_ints() == *b.as_ints();
    case Attribute::Kind::Tensor: return *a.as_tensor() == *b.as_tensor();
    default: return false;
  }
}

// Equal sizes, with every name of one map found in the other, leave no room for an extra name. A
// node that spells out an attribute's default therefore does not match one that omits it, which
// costs a fold but never a wrong result.
bool same_attributes(const tarnel_ir::AttributeMap& a, const tarnel_ir::AttributeMap& b) {
  if (a.size() != b.size()) return false;
  return std::ranges::all_of(a, [&](const auto& entry) {
    auto it = b.find(entry.first);
    return it != b.end() && same_attribute(entry.second, it->second);
  });
}

// A node the later node's readers may read instead: each output the later
// node's readers read is one it holds between kernels too.
bool may_stand_for(const std::vector<NodeOutputSink>& first, const std::vector<NodeOutputSink>& later) {
  if (first.size() != later.size()) return false;
  for (size_t i = 0; i < later.size(); ++i) {
    // An output nobody takes from the later node sets no condition on the first, whose own sink
    // there may be of any kind.
    if (later[i].kind == NodeOutputSink::Kind::Absent) continue;
    if (later[i].kind != NodeOutputSink::Kind::Intermediate || first[i].kind != NodeOutputSink::Kind::Intermediate)
      return false;
  }
  return true;
}

}  // namespace

void fold_same_values(const tarnel_ir::GraphView& view, const graph_reader::OutboundGraphReader& read,
                      std::vector<CompiledKernelEntry>& entries, compute::SubgraphRouting& routing) {
  const size_t count = entries.size();
  if (count != view.node_count() || routing.node_inputs.size() != count || routing.node_outputs.size() != count)
    return;
  const tarnel_ir::Graph& g = view.graph();

  // The value each value stands for: a folded node's outputs stand for the
  // first node's, a constant for the first equal constant seen.
  std::unordered_map<ValueId, ValueId> stands_for;
  std::vector<ValueId> constants;
  // Null unless the value is named, listed as a constant and has its int64 contents recorded;
  // other values can match only by their id.
  auto int64_constant = [&](ValueId v) -> const std::vector<int64_t>* {
    const tarnel_ir::Value* value = g.try_value(v);
    if (!value || !value->name || !read.constant_initializers.contains(*value->name)) return nullptr;
    auto it = read.int64_initializers.find(*value->name);
    return it == read.int64_initializers.end() ? nullptr : &it->second;
  };
  // One lookup is enough, with no chain to follow: a folded node's outputs point at those of a
  // kept node, which is never folded itself, and a constant points at the first of its equals,
  // which points at itself.
  auto canonical = [&](ValueId v) -> ValueId {
    if (auto it = stands_for.find(v); it != stands_for.end()) return it->second;
    const std::vector<int64_t>* values = int64_constant(v);
    if (!values) return v;
    const tarnel_ir::Shape& shape = g.value(v).shape;
    for (ValueId c : constants) {
      // The shape must agree too: a scalar 5 and a one-element list holding 5 have equal contents
      // but are different inputs. The dereference holds because only values with int64 contents
      // enter the list.
      if (*int64_constant(c) == *values && g.value(c).shape == shape) {
        stands_for.emplace(v, c);
        return c;
      }
    }
    constants.push_back(v);
    stands_for.emplace(v, v);
    return v;
  };

  // Per op type, the nodes a later one may fold into, with their inputs as
  // the values they stand for.
  struct Candidate {
    size_t node;
    std::vector<std::optional<ValueId>> inputs;
  };
  std::unordered_map<std::string_view, std::vector<Candidate>> candidates;
  // Indexed by a folded node's buffer number, giving the kept node's buffer; empty where the
  // buffer's writer was not folded.
  std::vector<std::optional<uint64_t>> buffer_of_folded(routing.buffer_count);
  bool folded_any = false;
  for (tarnel_ir::NodeIndex m : view.nodes()) {
    const tarnel_ir::Node& node = view.node(m);
    // Skipped nodes do not become candidates either, so nothing later folds into them.
    if (entries[m].applied_by_producer || draws_random_numbers(node.op_type) ||
        read.partly_read_attributes.contains(view.cache().node_ids[m]))
      continue;
    std::vector<std::optional<ValueId>> inputs;
    inputs.reserve(node.inputs.size());
    for (const auto& slot : node.inputs) inputs.push_back(slot ? std::optional(canonical(*slot)) : std::nullopt);

    std::vector<Candidate>& same_op = candidates[node.op_type];
    const Candidate* first = nullptr;
    for (const Candidate& c : same_op) {
      const tarnel_ir::Node& other = view.node(static_cast<tarnel_ir::NodeIndex>(c.node));
      // Inputs are compared slot by slot, so an absent slot equals only an absent one, and Add(a,
      // b) does not match Add(b, a).
      if (c.inputs == inputs && other.domain == node.domain && other.opset_version == node.opset_version &&
          entries[c.node].output_dtypes == entries[m].output_dtypes &&
          may_stand_for(routing.node_outputs[c.node], routing.node_outputs[m]) &&
          same_attributes(other.attributes, node.attributes)) {
        first = &c;
        break;
      }
    }
    if (!first) {
      // Only nodes that stay unfolded are added, so whatever a later node folds into still has its
      // own outputs.
      same_op.push_back({m, std::move(inputs)});
      continue;
    }
    const tarnel_ir::Node& kept = view.node(static_cast<tarnel_ir::NodeIndex>(first->node));
    std::vector<NodeOutputSink>& outs = routing.node_outputs[m];
    for (size_t i = 0; i < outs.size(); ++i) {
      // Recorded for each output, so that later nodes reading this node's values compare equal to
      // those reading the kept node's. If the kept node writes buffer 2 and this one buffer 5,
      // entry 5 becomes 2.
      stands_for[node.outputs[i]] = kept.outputs[i];
      if (outs[i].kind == NodeOutputSink::Kind::Intermediate && outs[i].index < buffer_of_folded.size())
        buffer_of_folded[outs[i].index] = routing.node_outputs[first->node][i].index;
    }
    // This has to follow the loop above, which still needs the sinks' old kinds and buffer
    // numbers.
    std::ranges::fill(routing.node_inputs[m], NodeInputSource::absent());
    std::ranges::fill(outs, NodeOutputSink::absent());
    entries[m].applied_by_producer = true;
    folded_any = true;
  }
  if (!folded_any) return;
  // Doing this after the pass is sound because the comparisons go by value ids and not by buffer
  // numbers. In the example above, an input reading buffer 5 now reads buffer 2.
  for (std::vector<NodeInputSource>& sources : routing.node_inputs)
    for (NodeInputSource& src : sources)
      if (src.kind == NodeInputSource::Kind::Intermediate && src.index < buffer_of_folded.size() &&
          buffer_of_folded[src.index])
        src.index = *buffer_of_folded[src.index];
}

}  // namespace tarnel_ep_plugin::ep
