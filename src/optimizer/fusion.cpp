/*
 * Finds groups of graph nodes that one fused operator can replace, and works out the inputs of
 * that operator. try_match_at picks a matcher by the pattern's kind: plain chains are walked
 * successor by successor, the other kinds go to dedicated matchers. A chain becomes a match only
 * if its inner values stay inside the group and match_is_fusable accepts it; fused_spec then turns
 * a match into the operator's inputs. The helpers at the end read scalar constants and reduction
 * axes out of the graph. The graph is taken by const reference throughout, so rewriting it is left
 * to the caller.
 */
#include "optimizer/fusion.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "ir/fault.h"

namespace tarnel_optimizer {

using tarnel_ir::DataType;
using tarnel_ir::Dim;
using tarnel_ir::TensorData;

FusionPattern::FusionPattern(std::string name_, std::vector<std::string> ops_, std::string fused_op_)
    : name(std::move(name_)), ops(std::move(ops_)), fused_op(std::move(fused_op_)) {
  // try_match_from reads ops[0] without a check, so an empty list is reported here.
  if (ops.empty()) tarnel_ir::fault("fusion pattern must have at least one op");
}

FusionPattern FusionPattern::attention() {
  // The kind, not the op list, selects the matcher: try_match_at sends Attention to
  // try_parse_attention and never to the chain walk.
  FusionPattern p("Attention", {"Softmax"}, "FusedAttention");
  p.kind = FusionKind::Attention;
  return p;
}

FusionPattern FusionPattern::layernorm() {
  FusionPattern p("LayerNorm", {"ReduceMean", "Sub", "Pow", "ReduceMean", "Add", "Sqrt", "Div", "Mul", "Add"},
                  "LayerNormalization");
  p.kind = FusionKind::LayerNorm;
  return p;
}

FusionPattern FusionPattern::gelu() {
  FusionPattern p("Gelu", {"Erf"}, "Gelu");
  p.kind = FusionKind::Gelu;
  return p;
}

std::vector<FusionPattern> default_fusion_patterns() {
  std::vector<FusionPattern> v;
  v.push_back(FusionPattern::attention());
  // Stands ahead of its own two-op prefix MatMul+Bias, so that trying the patterns in order meets
  // the longer chain first.
  v.emplace_back("MatMul+Bias+Relu", std::vector<std::string>{"MatMul", "Add", "Relu"}, "FusedGemm");
  v.push_back(FusionPattern::layernorm());
  v.push_back(FusionPattern::gelu());
  v.emplace_back("MatMul+Bias", std::vector<std::string>{"MatMul", "Add"}, "FusedMatMulBias");
  return v;
}

bool FusionPattern::op_matches(const Node& node, std::string_view op_type) {
  // An empty domain and "ai.onnx" both name the standard ONNX operator set; an op of the same name
  // from another domain must not match.
  return node.op_type == op_type && (node.domain.empty() || node.domain == "ai.onnx");
}

std::optional<NodeId> FusionPattern::find_consumer(const Graph& graph, ValueId value, std::string_view op_type) {
  for (NodeId c : graph.consumers(value)) {
    const Node* n = graph.try_node(c);
    if (n != nullptr && op_matches(*n, op_type)) return c;
  }
  return std::nullopt;
}

bool is_graph_output(const Graph& graph, ValueId value) {
  return std::find(graph.outputs.begin(), graph.outputs.end(), value) != graph.outputs.end();
}

// Inner results disappear once the group is fused, so each must be read by members alone and must
// not be a graph output. If another node also reads the product of a MatMul+Add pair, the pair is
// refused.
bool containment_holds(const Graph& graph, std::span<const NodeId> members, NodeId last) {
  auto member = [&](NodeId n) { return std::find(members.begin(), members.end(), n) != members.end(); };
  for (NodeId m : members) {
    if (m == last) continue;
    for (ValueId out : graph.node(m).outputs) {
      if (is_graph_output(graph, out)) return false;
      if (graph.try_value(out) == nullptr) continue;
      for (NodeId c : graph.consumers(out)) {
        if (!member(c)) return false;
      }
    }
  }
  const Node& l = graph.node(last);
  // A match carries a single output value, so the last node must produce exactly one.
  if (l.outputs.size() != 1) return false;
  const ValueId out = l.outputs[0];
  if (is_graph_output(graph, out)) return true;
  if (graph.try_value(out) == nullptr) return false;
  // One reader outside the group is enough; a result that nobody outside reads gives no match.
  for (NodeId c : graph.consumers(out)) {
    if (!member(c)) return true;
  }
  return false;
}

// Collects all produced values first, then lists the remaining inputs once each in order of first
// use. MatMul(a, b) = p followed by Add(c, p) gives a, b, c.
std::vector<ValueId> boundary_inputs(const Graph& graph, std::span<const NodeId> nodes) {
  std::unordered_set<ValueId> produced;
  for (NodeId n : nodes) {
    for (ValueId out : graph.node(n).outputs) produced.insert(out);
  }
  std::vector<ValueId> inputs;
  for (NodeId n : nodes) {
    for (const auto& in : graph.node(n).inputs) {
      // Optional inputs that are left out have no value and are skipped.
      if (!in || produced.contains(*in)) continue;
      if (std::find(inputs.begin(), inputs.end(), *in) == inputs.end()) inputs.push_back(*in);
    }
  }
  return inputs;
}

std::optional<PatternMatch> FusionPattern::try_match_from(const Graph& graph, NodeId start) const {
  const Node* first = graph.try_node(start);
  if (first == nullptr || !op_matches(*first, ops[0])) return std::nullopt;
  std::vector<NodeId> chain{start};
  for (size_t i = 1; i < ops.size(); ++i) {
    std::vector<NodeId> next = graph.successors(chain.back());
    // Sorting makes the choice depend on node ids rather than on successor order: the lowest
    // matching id is taken.
    std::sort(next.begin(), next.end());
    std::optional<NodeId> taken;
    for (NodeId s : next) {
      if (std::find(chain.begin(), chain.end(), s) != chain.end()) continue;
      const Node* n = graph.try_node(s);
      if (n != nullptr && op_matches(*n, ops[i])) {
        taken = s;
        break;
      }
    }
    // The walk does not go back to try another successor at an earlier step.
    if (!taken) return std::nullopt;
    chain.push_back(*taken);
  }
  // Also guarantees that the last node has exactly one output, which the outputs[0] below relies
  // on.
  if (!containment_holds(graph, chain, chain.back())) return std::nullopt;
  std::vector<ValueId> inputs = boundary_inputs(graph, chain);
  if (!match_is_fusable(graph, chain)) return std::nullopt;
  return PatternMatch{chain, std::move(inputs), graph.node(chain.back()).outputs[0]};
}

std::optional<PatternMatch> FusionPattern::try_match_at(const Graph& graph, NodeId start) const {
  if (graph.try_node(start) == nullptr) return std::nullopt;
  switch (kind) {
    case FusionKind::Chain:
      return try_match_from(graph, start);
    case FusionKind::LayerNorm:
      return try_match_layernorm(graph, start);
    case FusionKind::Attention:
      if (auto p = try_parse_attention(graph, start)) {
        return PatternMatch{std::move(p->nodes), std::move(p->inputs), p->output};
      }
      return std::nullopt;
    case FusionKind::Gelu:
      if (auto p = try_parse_gelu(graph, start)) {
        return PatternMatch{std::move(p->nodes), std::move(p->inputs), p->output};
      }
      return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// The bias broadcasts over the product without widening it: aligned from the
// last axis, each bias dim is a static 1 or the product's dim.
bool bias_fits_product(const Graph& graph, std::span<const NodeId> nodes) {
  if (nodes.size() < 2) return false;
  // The fused kernels take exactly A, B and the bias, in that order: a group
  // that reads one value in two roles (MatMul(x, x), or x as the bias too)
  // would lose an input to the boundary's de-duplication.
  if (boundary_inputs(graph, nodes).size() != 3) return false;
  const Node& mm = graph.node(nodes[0]);
  if (mm.outputs.empty()) return false;
  const ValueId product = mm.outputs[0];
  std::optional<ValueId> bias;
  // Takes the first input of the Add that is not the product, so the bias may stand on either
  // side.
  for (const auto& in : graph.node(nodes[1]).inputs) {
    if (in && *in != product) {
      bias = *in;
      break;
    }
  }
  if (!bias) return false;
  const tarnel_ir::Shape& ps = graph.value(product).shape;
  const tarnel_ir::Shape& bs = graph.value(*bias).shape;
  // A bias of higher rank would add axes to the result.
  if (bs.size() > ps.size()) return false;
  // For a product of shape {2, 5, 8}, a bias {8} has offset 2 and is compared with the 8, while
  // {5, 1} has offset 1 and passes through 5 = 5 and the static 1.
  const size_t offset = ps.size() - bs.size();
  for (size_t i = 0; i < bs.size(); ++i) {
    const Dim& b = bs[i];
    const Dim& p = ps[offset + i];
    if (b.as_static() == std::optional<uint64_t>(1)) continue;
    // Refuses a bias dim of 4 over a product dim of 1 too, since the sum would be wider than the
    // product.
    if (b != p) return false;
  }
  return true;
}

}  // namespace

bool FusionPattern::match_is_fusable(const Graph& graph, std::span<const NodeId> nodes) const {
  switch (kind) {
    case FusionKind::Chain:
      if (fused_op == "FusedGemm" || fused_op == "FusedMatMulBias") return bias_fits_product(graph, nodes);
      return true;
    case FusionKind::LayerNorm:
      // This kind and the two below count as fusable when their spec can be built, by the same
      // functions that fused_spec calls later.
      return layernorm_spec(graph, nodes).has_value();
    case FusionKind::Attention:
      return attention_spec(graph, nodes).has_value();
    case FusionKind::Gelu:
      return gelu_spec(graph, nodes).has_value();
  }
  return false;
}

std::optional<FusedSpec> FusionPattern::fused_spec(const Graph& graph, const PatternMatch& match) const {
  switch (kind) {
    case FusionKind::Chain: {
      FusedSpec spec;
      // The boundary order becomes the operand order of the fused operator.
      for (ValueId v : match.inputs) spec.inputs.emplace_back(v);
      return spec;
    }
    case FusionKind::LayerNorm:
      return layernorm_spec(graph, match.nodes);
    case FusionKind::Attention:
      return attention_spec(graph, match.nodes);
    case FusionKind::Gelu:
      return gelu_spec(graph, match.nodes);
  }
  return std::nullopt;
}

// Returns the first element even if the tensor has more; read_scalar_const_f32 adds the check for
// a single element. Values that are not inline Float32 initializers give nothing.
std::optional<float> read_scalar_f32(const Graph& graph, ValueId value) {
  auto it = graph.initializers.find(value);
  if (it == graph.initializers.end()) return std::nullopt;
  const TensorData* t = it->second.as_inline();
  if (t == nullptr || t->data_type != DataType::Float32 || t->raw_data.size() < 4) return std::nullopt;
  float f = 0;
  // Copied bytewise because the raw buffer need not be aligned for a float.
  std::memcpy(&f, t->raw_data.data(), 4);
  return f;
}

std::optional<float> read_scalar_const_f32(const Graph& graph, ValueId value) {
  auto f = read_scalar_f32(graph, value);
  if (!f) return std::nullopt;
  // Dims {} and {1, 1} both multiply to 1 and pass, {2} does not. The initializer and its inline
  // data exist here, since the read above succeeded.
  int64_t count = 1;
  for (int64_t d : graph.initializers.at(value).as_inline()->dims) count *= d;
  if (count != 1) return std::nullopt;
  return f;
}

std::optional<std::vector<int64_t>> i64_axes_from_tensor(const TensorData& t) {
  if (t.data_type != DataType::Int64 || t.raw_data.size() % 8 != 0 || t.dims.size() != 1) return std::nullopt;
  // The declared length must agree with the bytes: 16 bytes need dims {2}.
  if (t.dims[0] < 0 || static_cast<uint64_t>(t.dims[0]) != t.raw_data.size() / 8) return std::nullopt;
  std::vector<int64_t> axes(t.raw_data.size() / 8);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!axes.empty()) std::memcpy(axes.data(), t.raw_data.data(), t.raw_data.size());
  return axes;
}

std::optional<int64_t> reduce_single_axis(const Graph& graph, NodeId id) {
  const Node& node = graph.node(id);
  // A missing keepdims passes, as its ONNX default is 1.
  if (const auto* a = node.attr("keepdims"); a != nullptr && a->as_int() != nullptr && *a->as_int() != 1) {
    return std::nullopt;
  }
  std::optional<std::vector<int64_t>> axes;
  // ONNX reductions carry their axes as an attribute or, in newer operator sets, as a second
  // input, so both forms are read.
  if (const auto* a = node.attr("axes"); a != nullptr && a->as_ints() != nullptr) {
    axes = *a->as_ints();
  } else {
    if (node.inputs.size() < 2 || !node.inputs[1]) return std::nullopt;
    const ValueId src = *node.inputs[1];
    auto it = graph.initializers.find(src);
    if (it != graph.initializers.end() && it->second.as_inline() != nullptr) {
      axes = i64_axes_from_tensor(*it->second.as_inline());
    } else {
      const tarnel_ir::Value* v = graph.try_value(src);
      // A value without a producer, such as a graph input, has no axes known before the graph
      // runs.
      if (v == nullptr || !v->producer) return std::nullopt;
      const Node* c = graph.try_node(*v->producer);
      if (c == nullptr || !FusionPattern::op_matches(*c, "Constant")) return std::nullopt;
      if (const auto* t = c->attr("value"); t != nullptr && t->as_tensor() != nullptr) {
        axes = i64_axes_from_tensor(*t->as_tensor());
      } else if (const auto* l = c->attr("value_ints"); l != nullptr && l->as_ints() != nullptr) {
        axes = *l->as_ints();
      }
    }
  }
  if (!axes || axes->size() != 1) return std::nullopt;
  // Returned as stored, so it may be negative (-1 for the last axis); the caller has to relate it
  // to the rank.
  return (*axes)[0];
}

}  // namespace tarnel_optimizer
