// Fusion patterns: groups of standard operators that one fused operator
// (domain "com.microsoft") can replace, and the matchers that find them. A
// chain pattern is matched by following successors; layer normalization,
// attention and the erf form of Gelu have recognizers of their own. Matching
// only reads the graph, and only constants held inline in it count.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ir/graph.h"
#include "ir/node.h"
#include "ir/tensor.h"

namespace tarnel_optimizer {

using tarnel_ir::Graph;
using tarnel_ir::Node;
using tarnel_ir::NodeId;
using tarnel_ir::ValueId;

enum class FusionKind : uint8_t { Chain, LayerNorm, Attention, Gelu };

// A matched group: its nodes (order fixed by the kind), the values it reads
// from outside, and the one value the fused node will produce.
struct PatternMatch {
  std::vector<NodeId> nodes;
  std::vector<ValueId> inputs;
  ValueId output;
};

// Inputs and attributes of the node that replaces a match.
struct FusedSpec {
  std::vector<std::optional<ValueId>> inputs;
  tarnel_ir::AttributeMap attributes;
};

// Softmax(scale x Q.K [+ mask]).V as the attention recognizer found it.
struct AttnParts {
  std::vector<NodeId> nodes;  // Softmax, score MatMul, scale, value MatMul[, mask Add][, Transpose]
  std::vector<ValueId> inputs;
  bool has_mask = false;
  ValueId mask;
  ValueId q, k, v;
  float scale = 0;
  ValueId output;
  bool k_transposed = true;  // false when a key Transpose was absorbed
};

// 0.5 x x x (1 + erf(x / sqrt 2)) as the Gelu recognizer found it.
struct GeluParts {
  std::vector<NodeId> nodes;  // Erf, its input's producer, Add, final Mul, the halving node
  std::vector<ValueId> inputs;
  ValueId x;
  ValueId output;
};

// (op type, expected constant) pairs for parse_scaled.
struct ScaledForm {
  std::string_view op;
  float constant;
};

class FusionPattern {
 public:
  std::string name;
  std::vector<std::string> ops;  // the chain, or the anchor op first
  std::string fused_op;
  FusionKind kind = FusionKind::Chain;

  // A chain pattern; an empty op list is a programming error (fault).
  FusionPattern(std::string name, std::vector<std::string> ops, std::string fused_op);
  static FusionPattern attention();
  static FusionPattern layernorm();
  static FusionPattern gelu();

  // The match anchored at `start`; none for a dead id.
  std::optional<PatternMatch> try_match_at(const Graph& graph, NodeId start) const;
  // The chain matcher.
  std::optional<PatternMatch> try_match_from(const Graph& graph, NodeId start) const;
  bool match_is_fusable(const Graph& graph, std::span<const NodeId> nodes) const;
  // The fused node's inputs and attributes for a match of this pattern's
  // kind (a chain takes the boundary inputs).
  std::optional<FusedSpec> fused_spec(const Graph& graph, const PatternMatch& match) const;

  // Same op type byte for byte, in the empty or "ai.onnx" domain.
  static bool op_matches(const Node& node, std::string_view op_type);
  // The lowest-id consumer of `value` that matches `op_type`.
  static std::optional<NodeId> find_consumer(const Graph& graph, ValueId value, std::string_view op_type);

  static std::optional<AttnParts> try_parse_attention(const Graph& graph, NodeId anchor);
  static std::optional<GeluParts> try_parse_gelu(const Graph& graph, NodeId anchor);
  static std::optional<FusedSpec> layernorm_spec(const Graph& graph, std::span<const NodeId> nodes);
  static std::optional<FusedSpec> attention_spec(const Graph& graph, std::span<const NodeId> nodes);
  static std::optional<FusedSpec> gelu_spec(const Graph& graph, std::span<const NodeId> nodes);
  // (data, scale) of a Div-by-constant or Mul-by-constant over a MatMul.
  static std::optional<std::pair<ValueId, float>> parse_scale(const Graph& graph, NodeId node);
  static std::optional<ValueId> parse_scaled(const Graph& graph, NodeId node, std::span<const ScaledForm> forms);
  struct KeyParts {
    ValueId k;
    bool k_transposed = true;
    std::optional<NodeId> transpose;
  };
  static KeyParts attention_k(const Graph& graph, ValueId raw_key, NodeId qk_mm);
};

// Attention, MatMul+Bias+Relu, LayerNorm, Gelu, MatMul+Bias: the order in
// which the pattern fusion pass applies them.
std::vector<FusionPattern> default_fusion_patterns();

std::optional<PatternMatch> try_match_layernorm(const Graph& graph, NodeId anchor);

// Every interior output stays inside the group and the last node's single
// output leaves it (graph output or an outside reader).
bool containment_holds(const Graph& graph, std::span<const NodeId> members, NodeId last);
// Values the group reads from outside, in order of first use.
std::vector<ValueId> boundary_inputs(const Graph& graph, std::span<const NodeId> nodes);
bool is_graph_output(const Graph& graph, ValueId value);

// Constant readers (inline Float32 / Int64 initializers only).
std::optional<float> read_scalar_f32(const Graph& graph, ValueId value);
std::optional<float> read_scalar_const_f32(const Graph& graph, ValueId value);
std::optional<std::vector<int64_t>> i64_axes_from_tensor(const tarnel_ir::TensorData& tensor);
// The single reduction axis of a ReduceMean (attribute, initializer or
// Constant input), as stored.
std::optional<int64_t> reduce_single_axis(const Graph& graph, NodeId node);

}  // namespace tarnel_optimizer
