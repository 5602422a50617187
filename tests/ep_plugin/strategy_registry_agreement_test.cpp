// Every operator of the CPU kernel table, as the provider would claim it: the
// binding's output-shape strategy and the shared shape-inference registry give
// the same output extents on a table of cases. A claimed node whose strategy
// disagrees with the registry gets outputs the host sizes one way and the
// graph another.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ep_cpu/kernels/operator_table/kernel_table.h"
#include "ep_plugin/shared_shapes.h"
#include "ir/text.h"
#include "shape_fixture.h"

namespace tarnel_ep_plugin::testing {
namespace {

using Pair = std::pair<std::string, std::string>;

struct AgreementCase {
  Node node;
  std::vector<In> inputs;
};

// The node at `opset` with every input slot wired and `outputs` outputs.
Node wired(N n, uint64_t opset, size_t inputs, size_t outputs = 1) {
  n.opset(opset).inputs(std::vector<bool>(inputs, true));
  for (size_t i = 0; i < outputs; ++i) n.node.outputs.push_back(tarnel_ir::ValueId(static_cast<uint32_t>(100 + i)));
  return n.node;
}

StaticShape known(const In& in) {
  StaticShape s;
  for (uint64_t d : in.dims) s.push_back(d);
  return s;
}

struct Answers {
  std::expected<Shapes, std::string> binding;
  SharedShapeResult registry;
};

Answers answer(const AgreementCase& c) {
  std::vector<StaticShape> statics;
  for (const In& in : c.inputs) statics.push_back(known(in));
  const SI strategy = SI::for_node(c.node, statics, c.node.outputs.size());
  Inputs inputs(c.inputs);
  return {eval(strategy, c.inputs), infer_shared_node(c.node, inputs.views())};
}

std::string shapes_text(const Shapes& shapes) {
  std::string s;
  for (const auto& shape : shapes) s += tarnel_ir::list_text(std::span<const uint64_t>(shape));
  return s;
}

// The largest since version of each (op type, domain) pair of the table: the
// opset a case is asked at.
std::map<Pair, uint64_t> table_pairs() {
  std::map<Pair, uint64_t> out;
  for (const auto& r : tarnel_ep_cpu::kernels::cpu_kernel_registrations()) {
    uint64_t& v = out[{std::string(r.op_type), std::string(r.domain)}];
    v = std::max(v, r.since_version);
  }
  return out;
}

// Cases an operator needs beyond the generic probes below: attributes, a
// second operand of a given shape, small integer inputs read for their values.
std::vector<AgreementCase> specific_cases(const std::map<Pair, uint64_t>& at) {
  auto v = [&](const char* op, const char* domain = "") { return at.at({op, domain}); };
  using A = Attribute;
  const std::vector<int64_t> perm = {2, 0, 1};
  return {
      {wired(N("MatMul"), v("MatMul"), 2), {T({2, 3, 4}), T({4, 5})}},
      {wired(N("Gemm").attr("transB", A::Int(1)), v("Gemm"), 2), {T({3, 4}), T({5, 4})}},
      {wired(N("Transpose").attr("perm", A::Ints(perm)), v("Transpose"), 1), {T({2, 3, 4})}},
      {wired(N("Concat").attr("axis", A::Int(1)), v("Concat"), 2), {T({2, 3}), T({2, 5})}},
      {wired(N("Gather").attr("axis", A::Int(1)), v("Gather"), 2), {T({2, 3, 4}), I64({0, 2}, {{2}})}},
      {wired(N("GatherElements").attr("axis", A::Int(0)), v("GatherElements"), 2),
       {T({3, 4}), T({2, 4}, DataType::Int64)}},
      {wired(N("GatherND"), v("GatherND"), 2), {T({2, 3, 4}), T({5, 2}, DataType::Int64)}},
      {wired(N("Reshape"), v("Reshape"), 2), {T({2, 3, 4}), I64({4, -1})}},
      {wired(N("Slice"), v("Slice"), 3), {T({6, 4}), I64({1}), I64({5})}},
      {wired(N("Squeeze"), v("Squeeze"), 2), {T({2, 1, 4}), I64({1})}},
      {wired(N("Unsqueeze").attr("axes", A::Ints({0})), v("Unsqueeze"), 1), {T({2, 3})}},
      {wired(N("Flatten").attr("axis", A::Int(2)), v("Flatten"), 1), {T({2, 3, 4, 5})}},
      {wired(N("Shape"), v("Shape"), 1), {T({2, 3, 4})}},
      {wired(N("Size"), v("Size"), 1), {T({2, 3, 4})}},
      {wired(N("Expand"), v("Expand"), 2), {T({3, 1}), I64({2, 1, 4})}},
      {wired(N("Tile"), v("Tile"), 2), {T({2, 3}), I64({2, 1})}},
      {wired(N("ConstantOfShape"), v("ConstantOfShape"), 1), {I64({2, 5})}},
      {wired(N("Range"), v("Range"), 3), {I64({0}, {{}}), I64({10}, {{}}), I64({3}, {{}})}},
      {wired(N("Where"), v("Where"), 3), {T({2, 1}, DataType::Bool), T({1, 3}), T({2, 3})}},
      {wired(N("ReduceSum").attr("keepdims", A::Int(0)), 13, 2), {T({2, 3, 4}), I64({1})}},
      {wired(N("ReduceMean").attr("keepdims", A::Int(1)), 18, 2), {T({2, 3, 4}), I64({-1})}},
      {wired(N("ReduceMax"), 18, 2), {T({2, 3, 4}), I64({0, 2})}},
      {wired(N("ArgMax").attr("axis", A::Int(1)), v("ArgMax"), 1), {T({2, 3, 4})}},
      {wired(N("ArgMin").attr("axis", A::Int(2)).attr("keepdims", A::Int(0)), v("ArgMin"), 1), {T({2, 3, 4})}},
      {wired(N("Split").attr("axis", A::Int(1)), v("Split"), 2, 2), {T({2, 6}), I64({2, 4})}},
      {wired(N("TopK").attr("axis", A::Int(1)), v("TopK"), 2, 2), {T({2, 6}), I64({3})}},
      {wired(N("Conv").attr("pads", A::Ints({1, 1, 1, 1})), v("Conv"), 2), {T({1, 3, 8, 8}), T({4, 3, 3, 3})}},
      {wired(N("ConvTranspose").attr("strides", A::Ints({2, 2})), v("ConvTranspose"), 2),
       {T({1, 3, 4, 4}), T({3, 2, 3, 3})}},
      {wired(N("MaxPool").attr("kernel_shape", A::Ints({2, 2})).attr("strides", A::Ints({2, 2})), v("MaxPool"), 1),
       {T({1, 3, 8, 8})}},
      {wired(N("AveragePool").attr("kernel_shape", A::Ints({3, 3})), v("AveragePool"), 1), {T({1, 3, 8, 8})}},
      {wired(N("LpPool").attr("kernel_shape", A::Ints({2, 2})), v("LpPool"), 1), {T({1, 3, 8, 8})}},
      {wired(N("GlobalAveragePool"), v("GlobalAveragePool"), 1), {T({1, 3, 8, 8})}},
      {wired(N("GlobalMaxPool"), v("GlobalMaxPool"), 1), {T({1, 3, 8, 8})}},
      {wired(N("GlobalLpPool"), v("GlobalLpPool"), 1), {T({1, 3, 8, 8})}},
      {wired(N("Pad"), v("Pad"), 2), {T({2, 3}), I64({0, 1, 1, 2})}},
      {wired(N("SpaceToDepth").attr("blocksize", A::Int(2)), v("SpaceToDepth"), 1), {T({1, 3, 4, 6})}},
      {wired(N("Einsum").attr("equation", A::String("ij,jk->ik")), v("Einsum"), 2), {T({2, 3}), T({3, 4})}},
      {wired(N("OneHot"), v("OneHot"), 3), {T({2, 3}, DataType::Int64), I64({5}, {{}}), T({2})}},
      {wired(N("CumSum"), v("CumSum"), 2), {T({2, 3}), I64({1}, {{}})}},
      {wired(N("HannWindow"), v("HannWindow"), 1), {I64({8}, {{}})}},
      {wired(N("LayerNormalization").attr("axis", A::Int(-1)), v("LayerNormalization"), 3, 1),
       {T({2, 3, 4}), T({4}), T({4})}},
      {wired(N("MatMulNBits", "com.microsoft").attr("N", A::Int(8)).attr("K", A::Int(16)), v("MatMulNBits",
                                                                                               "com.microsoft"),
             3),
       {T({2, 16}), T({8, 1, 8}, DataType::Uint8), T({8})}},
  };
}

// The generic probes, tried in turn on every pair without a case of its own:
// one operand, then two of the same shape.
std::vector<AgreementCase> probes(const Pair& pair, uint64_t opset) {
  return {
      {wired(N(pair.first, pair.second), opset, 1), {T({2, 3, 4})}},
      {wired(N(pair.first, pair.second), opset, 2), {T({2, 3, 4}), T({2, 3, 4})}},
  };
}

// Operators no case reaches: the binding has no strategy that the registry
// can be held against for these with the cases above (for some none at all,
// so the host runs their claimed nodes). An operator added to the table shows
// here until it has a case.
// CausalConvWithState is here because the probes give it one output where it
// has two.
const std::set<Pair> kNotReached = {
    {"Acos", ""}, {"Acosh", ""}, {"AffineGrid", ""}, {"ArgMax", ""}, {"ArgMin", ""}, {"Asin", ""}, {"Asinh", ""},
    {"Atan", ""}, {"Atanh", ""}, {"Attention", ""}, {"Attention", "com.microsoft"}, {"BatchNormalization", ""},
    {"BlackmanWindow", ""}, {"BlockQuantizedMatMul", "pkg.vorq"}, {"BlockQuantizedMoE", "pkg.vorq"}, {"Cast", ""},
    {"CausalConvWithState", ""}, {"CausalConvWithState", "com.microsoft"}, {"CenterCropPad", ""}, {"Col2Im", ""},
    {"Compress", ""}, {"CompressedSparseAttention", "pkg.vorq"}, {"Constant", ""}, {"ConvTranspose", ""},
    {"Cosh", ""}, {"CumProd", ""}, {"DequantizeLinear", ""}, {"DsaIndexSelect", "pkg.vorq"},
    {"DynamicQuantizeLinear", ""}, {"Expand", ""}, {"EyeLike", ""},
    {"FusedAttention", "com.microsoft"}, {"FusedGemm", "com.microsoft"}, {"FusedMatMulBias", "com.microsoft"},
    {"GatherBlockQuantized", "com.microsoft"}, {"GatherElements", ""}, {"GreaterOrEqual", ""}, {"GridSample", ""},
    {"GroupQueryAttention", "com.microsoft"}, {"HammingWindow", ""}, {"IndexShare", "pkg.vorq"},
    {"LessOrEqual", ""}, {"LinearAttention", ""}, {"LinearAttention", "com.microsoft"},
    {"MultiHeadAttention", "com.microsoft"}, {"NonMaxSuppression", ""}, {"NonZero", ""}, {"OneHot", ""},
    {"PackedMultiHeadAttention", "com.microsoft"}, {"PackedVarlenAttention", "pkg.vorq"}, {"Pad", ""},
    {"QLinearMatMul", ""}, {"Range", ""}, {"Resize", ""}, {"STFT", ""}, {"Sinh", ""}, {"Size", ""}, {"Slice", ""},
    {"SpaceToDepth", ""}, {"SparseKvGather", "pkg.vorq"}, {"Tan", ""}, {"TopK", ""}, {"Unique", ""},
    {"VarlenAttention", "pkg.vorq"},
};

// A case reaches its operator when both sides answer; then they must agree.
bool reaches(const AgreementCase& c, std::string& disagreements) {
  const Answers a = answer(c);
  const auto* resolved = a.registry.get_if<SharedShapeResult::Resolved>();
  if (!a.binding || !resolved) return false;
  if (shapes_text(*a.binding) != shapes_text(resolved->shapes)) {
    disagreements += c.node.domain + "::" + c.node.op_type + " binding " + shapes_text(*a.binding) + " registry " +
                     shapes_text(resolved->shapes) + "; ";
  }
  return true;
}

TEST(StrategyRegistryAgreement, EveryTableOperatorShapesAlike) {
  const auto pairs = table_pairs();
  std::set<Pair> reached;
  std::string disagreements;
  for (const AgreementCase& c : specific_cases(pairs)) {
    if (reaches(c, disagreements)) reached.insert({c.node.op_type, c.node.domain});
  }
  std::string unreached;
  for (const auto& [pair, opset] : pairs) {
    if (reached.contains(pair) || kNotReached.contains(pair)) continue;
    for (const AgreementCase& c : probes(pair, opset)) {
      if (!reaches(c, disagreements)) continue;
      reached.insert(pair);
      break;
    }
    if (!reached.contains(pair)) {
      unreached += "{\"" + pair.first + "\", \"" + pair.second + "\"}, ";
    }
  }
  EXPECT_EQ(disagreements, "");
  EXPECT_EQ(unreached, "");
}

}  // namespace
}  // namespace tarnel_ep_plugin::testing
