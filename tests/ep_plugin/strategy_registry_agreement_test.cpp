// Every operator of the CPU kernel table, as the provider would claim it: the
// binding's output-shape strategy and the shared shape-inference registry give
// the same output extents on a table of cases. A claimed node whose strategy
// disagrees with the registry gets outputs the host sizes one way and the
// graph another.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ep_cpu/kernels/operator_table/kernel_table.h"
#include "ep_plugin/shared_shapes.h"
#include "ir/text.h"
#include "shape_fixture.h"

namespace tarnel_ep_plugin::testing {
namespace {

using Pair = std::pair<std::string, std::string>;

// One question put to both sides. Entry i of `inputs` fills input slot i of `node`, so the slot
// count given to wired() has to match the length of this list. An operand left out in the middle
// is held by absent(), as in the Resize cases, so that the later ones keep their places.
struct AgreementCase {
  Node node;
  std::vector<In> inputs;
};

// The node at `opset` with every input slot wired and `outputs` outputs.
Node wired(N n, uint64_t opset, size_t inputs, size_t outputs = 1) {
  // The builder comes in by value and is finished here. One flag is made for each slot, all true,
  // so a slot the case fills with absent() is still marked as wired on the node.
  n.opset(opset).inputs(std::vector<bool>(inputs, true));
  // Output ids count up from 100, so three outputs get 100, 101 and 102. The strategy depends on
  // how many there are: answer() passes node.outputs.size() on, and a Split case wired with 2
  // outputs is asked for two shapes.
  for (size_t i = 0; i < outputs; ++i) n.node.outputs.push_back(tarnel_ir::ValueId(static_cast<uint32_t>(100 + i)));
  return n.node;
}

// Copies the extents in order, each as a known number, so the strategy is chosen with no dimension
// left open. A scalar has no extents and gives an empty shape.
StaticShape known(const In& in) {
  StaticShape s;
  for (uint64_t d : in.dims) s.push_back(d);
  return s;
}

// The two sides fail differently. The binding gives either its shapes or a text saying why it has
// none. The registry result is Resolved, Unresolved or Failed, and only Resolved carries shapes to
// compare.
struct Answers {
  std::expected<Shapes, std::string> binding;
  SharedShapeResult registry;
};

// Asks both sides about the same node and the same inputs, so a difference in the extents comes
// from the rules and not from the question. `family` is the one thing only the binding is given:
// it comes from the kernel table, and a wrong family on an operator's line shows up as a different
// answer here.
Answers answer(const AgreementCase& c, OutputShapeFamily family) {
  std::vector<StaticShape> statics;
  for (const In& in : c.inputs) statics.push_back(known(in));
  // The strategy is chosen from the node, the input extents, the output count and the family,
  // without the input values. Values such as Reshape's target {4, -1} reach the binding only when
  // eval() runs the strategy on c.inputs.
  const SI strategy = SI::for_node(c.node, statics, c.node.outputs.size(), family);
  Inputs inputs(c.inputs);
  // The binding's answer takes both steps, choosing and evaluating, as a fault in either would
  // give wrong extents. The registry does its work in one call on the views.
  return {eval(strategy, c.inputs), infer_shared_node(c.node, inputs.views())};
}

// Writes the shapes of all outputs one after another, in output order. reaches() compares the two
// sides by this text and prints the same text in its report, so what is shown is exactly what was
// compared.
std::string shapes_text(const Shapes& shapes) {
  std::string s;
  for (const auto& shape : shapes) s += tarnel_ir::list_text(std::span<const uint64_t>(shape));
  return s;
}

// Each (op type, domain) pair of the table: its largest since version (the
// opset a case is asked at) and the output-shape family its lines name.
struct TableOp {
  // Zero lies below any real since version, so the first line read for a pair sets the opset
  // through std::max.
  uint64_t opset = 0;
  // The default does not outlast table_ops(), which sets the family from each line it reads.
  OutputShapeFamily family = OutputShapeFamily::OwnRule;
};

// Folds the table's lines, of which an operator may have several, into one entry for each pair.
// Lines since 1 and since 13 give opset 13 in whichever order they come. The family is simply that
// of the last line read, so the lines of one pair have to name the same family for this test to
// speak for them all.
std::map<Pair, TableOp> table_ops() {
  std::map<Pair, TableOp> out;
  for (const auto& r : tarnel_ep_cpu::kernels::cpu_kernel_registrations()) {
    // The key is operator type first, then domain, the same order as in kNotReached. The first
    // line of a pair creates its entry; the strings are copied, so the map does not depend on the
    // table's own text.
    TableOp& op = out[{std::string(r.op_type), std::string(r.domain)}];
    op.opset = std::max(op.opset, r.since_version);
    op.family = r.shape;
  }
  return out;
}

// Cases an operator needs beyond the generic probes below: attributes, a
// second operand of a given shape, small integer inputs read for their values.
std::vector<AgreementCase> specific_cases(const std::map<Pair, TableOp>& at) {
  // Looks up the opset to ask a case at. at() throws when the pair is not in the table, so a case
  // whose operator was removed stops the test instead of being passed over. Cases with a literal
  // opset, such as Slice at 13, skip this lookup and meet the same check at ops.at() in the test.
  auto v = [&](const char* op, const char* domain = "") { return at.at({op, domain}).opset; };
  using A = Attribute;
  // This permutation is not its own inverse, which makes the direction visible: [2, 3, 4] becomes
  // [4, 2, 3], while applying it the wrong way round would give [3, 4, 2].
  const std::vector<int64_t> perm = {2, 0, 1};
  // No expected extents are written down: a case states a question, and the two answers are held
  // against each other. The numbers are picked so that rules part. MaxPool over 8 with kernel 3
  // and stride 2 gives 4 with ceil_mode and 3 without. Slice of 6 from -1 to -7 by -2 takes
  // indices 5, 3 and 1, so 3 rows. Split of 7 into three gives 3, 3 and 1. Reshape of [2, 3, 4] by
  // {0, -1} copies the 2 and infers 12.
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
      {wired(N("Slice"), 13, 3), {T({6, 4}), I64({1}), I64({5})}},
      {wired(N("Squeeze"), v("Squeeze"), 2), {T({2, 1, 4}), I64({1})}},
      {wired(N("Unsqueeze").attr("axes", A::Ints({0})), v("Unsqueeze"), 1), {T({2, 3})}},
      {wired(N("Flatten").attr("axis", A::Int(2)), v("Flatten"), 1), {T({2, 3, 4, 5})}},
      {wired(N("Shape"), v("Shape"), 1), {T({2, 3, 4})}},
      {wired(N("Size"), v("Size"), 1), {T({2, 3, 4})}},
      {wired(N("Expand"), 13, 2), {T({3, 1}), I64({2, 1, 4})}},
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
      {wired(N("Resize"), v("Resize"), 3), {T({1, 3, 5, 7}), absent(), values<float>({1, 1, 2, 0.5f}, {}, DataType::Float32)}},
      {wired(N("Resize"), v("Resize"), 4), {T({1, 3, 5, 7}), absent(), T({0}), I64({1, 3, 9, 4})}},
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
      // Forms the generic probes miss: an attribute the registry requires, a
      // rank of its own, an index input read for its value, the opset the
      // operator took its current form at.
      {wired(N("Cast").attr("to", A::Int(10)), v("Cast"), 1), {T({2, 3, 4})}},
      {wired(N("EyeLike"), v("EyeLike"), 1), {T({3, 5})}},
      {wired(N("DequantizeLinear"), v("DequantizeLinear"), 2), {T({2, 3, 4}, DataType::Int8), T({})}},
      {wired(N("BatchNormalization"), 15, 5), {T({2, 3, 4}), T({3}), T({3}), T({3}), T({3})}},
      {wired(N("CumProd"), v("CumProd"), 2), {T({2, 3}), I64({0}, {{}})}},
      {wired(N("HammingWindow"), v("HammingWindow"), 1), {I64({6}, {{}})}},
      {wired(N("BlackmanWindow"), v("BlackmanWindow"), 1), {I32({5}, {{}})}},
      {wired(N("Slice"), 13, 5), {T({6, 4}), I64({1}), I64({5}), I64({0}), I64({2})}},
      {wired(N("Compress").attr("axis", A::Int(0)), v("Compress"), 2), {T({3, 4}), Bools({1, 0, 1})}},
      {wired(N("QLinearMatMul"), v("QLinearMatMul"), 8),
       {T({2, 3}, DataType::Uint8), T({}), T({}, DataType::Uint8), T({3, 4}, DataType::Uint8), T({}),
        T({}, DataType::Uint8), T({}), T({}, DataType::Uint8)}},
      {wired(N("STFT").attr("onesided", A::Int(1)), v("STFT"), 4),
       {T({1, 16, 1}), I64({4}, {{}}), T({8}), I64({8}, {{}})}},
      {wired(N("GatherBlockQuantized", "com.microsoft").attr("block_size", A::Int(16)),
             v("GatherBlockQuantized", "com.microsoft"), 3),
       {T({4, 8}, DataType::Uint8), I64({0, 2}), T({4, 1})}},
      {wired(N("CausalConvWithState", "com.microsoft"), v("CausalConvWithState", "com.microsoft"), 4, 2),
       {T({2, 3, 6}), T({3, 1, 4}), T({3}), T({2, 3, 3})}},
      {wired(N("CausalConvWithState", "com.microsoft"), v("CausalConvWithState", "com.microsoft"), 2, 2),
       {T({2, 3, 6}), T({3, 1, 4})}},
      {wired(N("CausalConvWithState"), v("CausalConvWithState"), 2, 2), {T({1, 64, 10}), T({64, 1, 4})}},
      {wired(N("Attention").attr("q_num_heads", A::Int(2)).attr("kv_num_heads", A::Int(2)), v("Attention"), 3),
       {T({2, 3, 8}), T({2, 5, 8}), T({2, 5, 6})}},
      {wired(N("Attention"), v("Attention"), 3), {T({2, 2, 3, 4}), T({2, 1, 5, 4}), T({2, 1, 5, 6})}},
      {wired(N("Attention", "com.microsoft").attr("num_heads", A::Int(2)), v("Attention", "com.microsoft"), 3),
       {T({2, 3, 4}), T({4, 12}), T({12})}},
      {wired(N("MultiHeadAttention", "com.microsoft").attr("num_heads", A::Int(2)),
             v("MultiHeadAttention", "com.microsoft"), 3),
       {T({2, 3, 8}), T({2, 5, 8}), T({2, 5, 6})}},
      {wired(N("GroupQueryAttention", "com.microsoft").attr("num_heads", A::Int(2)).attr("kv_num_heads", A::Int(1)),
             v("GroupQueryAttention", "com.microsoft"), 7, 3),
       {T({1, 3, 8}), T({1, 3, 4}), T({1, 3, 4}), T({1, 1, 5, 4}), T({1, 1, 5, 4}), I32({7}), I32({8}, {{}})}},
      // Same-shape operators whose other operands are shaped otherwise: a
      // broadcasting rule given to one of them by mistake shows here.
      {wired(N("ScatterND"), v("ScatterND"), 3), {T({4, 5}), T({2, 1}, DataType::Int64), T({2, 5})}},
      {wired(N("ScatterElements").attr("axis", A::Int(0)), v("ScatterElements"), 3),
       {T({3, 4}), T({2, 4}, DataType::Int64), T({2, 4})}},
      {wired(N("TensorScatter"), v("TensorScatter"), 3), {T({2, 8, 4}), T({2, 3, 4}), I64({0, 2})}},
      {wired(N("InstanceNormalization"), v("InstanceNormalization"), 3), {T({2, 3, 4}), T({3}), T({3})}},
      {wired(N("GroupNormalization").attr("num_groups", A::Int(2)), v("GroupNormalization"), 3),
       {T({2, 4, 3}), T({4}), T({4})}},
      {wired(N("Clip"), v("Clip"), 3), {T({2, 3, 4}), T({}), T({})}},
      {wired(N("CastLike"), v("CastLike"), 2), {T({2, 3}), T({5}, DataType::Float16)}},
      {wired(N("Trilu"), v("Trilu"), 2), {T({2, 3, 4}), I64({1}, {{}})}},
      {wired(N("QuantizeLinear"), v("QuantizeLinear"), 3), {T({2, 3, 4}), T({}), T({}, DataType::Uint8)}},
      {wired(N("BiasGelu", "com.microsoft"), v("BiasGelu", "com.microsoft"), 2), {T({2, 3, 4}), T({4})}},
      {wired(N("FastGelu", "com.microsoft"), v("FastGelu", "com.microsoft"), 2), {T({2, 3, 4}), T({4})}},
      {wired(N("PRelu"), v("PRelu"), 2), {T({2, 3, 4}), T({3, 1})}},
      {wired(N("PackedMultiHeadAttention", "com.microsoft").attr("num_heads", A::Int(2)),
             v("PackedMultiHeadAttention", "com.microsoft"), 3),
       {T({5, 8}), T({5, 8}), T({5, 6})}},
      {wired(N("DsaIndexSelect", "pkg.vorq").attr("top_k", A::Int(16)).attr("scale", A::Float(0.125f)),
             v("DsaIndexSelect", "pkg.vorq"), 4),
       {T({2, 5, 4, 64}), T({2, 300, 64}), T({2, 5, 4}), T({2, 1, 5, 300})}},
      // Second and later outputs, and attributes counted from the end, where
      // the two sides part most easily.
      {wired(N("LayerNormalization").attr("axis", A::Int(-2)), v("LayerNormalization"), 3, 3),
       {T({2, 3, 4}), T({3, 4}), T({3, 4})}},
      {wired(N("LayerNormalization", "com.microsoft"), v("LayerNormalization", "com.microsoft"), 3, 3),
       {T({2, 3, 4}), T({4}), T({4})}},
      {wired(N("SimplifiedLayerNormalization"), v("SimplifiedLayerNormalization"), 2, 2), {T({2, 3, 4}), T({4})}},
      {wired(N("SkipLayerNormalization", "com.microsoft"), v("SkipLayerNormalization", "com.microsoft"), 4, 4),
       {T({2, 3, 4}), T({2, 3, 4}), T({4}), T({4})}},
      {wired(N("SkipSimplifiedLayerNormalization", "com.microsoft"),
             v("SkipSimplifiedLayerNormalization", "com.microsoft"), 3, 4),
       {T({2, 3, 4}), T({2, 3, 4}), T({4})}},
      {wired(N("RMSNormalization").attr("axis", A::Int(1)), v("RMSNormalization"), 2), {T({2, 3, 4}), T({3, 4})}},
      {wired(N("Dropout"), v("Dropout"), 1, 2), {T({2, 3, 4})}},
      {wired(N("MaxPool").attr("kernel_shape", A::Ints({3, 3})).attr("strides", A::Ints({2, 2}))
                 .attr("ceil_mode", A::Int(1)), v("MaxPool"), 1, 2),
       {T({1, 3, 8, 8})}},
      {wired(N("AveragePool").attr("kernel_shape", A::Ints({2})).attr("auto_pad", A::String("SAME_UPPER"))
                 .attr("strides", A::Ints({3})), v("AveragePool"), 1),
       {T({1, 3, 10})}},
      {wired(N("Conv").attr("strides", A::Ints({2})).attr("dilations", A::Ints({2})).attr("group", A::Int(2)),
             v("Conv"), 3),
       {T({1, 4, 11}), T({6, 2, 3}), T({6})}},
      {wired(N("Conv").attr("auto_pad", A::String("SAME_LOWER")).attr("strides", A::Ints({2, 2})), v("Conv"), 2),
       {T({1, 3, 7, 7}), T({4, 3, 3, 3})}},
      {wired(N("Split").attr("axis", A::Int(-1)).attr("num_outputs", A::Int(3)), v("Split"), 1, 3), {T({2, 7})}},
      {wired(N("Gather").attr("axis", A::Int(-1)), v("Gather"), 2), {T({2, 3, 4}), I64({0, 1, 3}, {{3, 1}})}},
      {wired(N("Concat").attr("axis", A::Int(-1)), v("Concat"), 3), {T({2, 3}), T({2, 1}), T({2, 4})}},
      {wired(N("Transpose"), v("Transpose"), 1), {T({2, 3, 4})}},
      {wired(N("Gemm").attr("transA", A::Int(1)), v("Gemm"), 3), {T({4, 3}), T({4, 5}), T({5})}},
      {wired(N("Shape").attr("start", A::Int(-2)).attr("end", A::Int(-1)), v("Shape"), 1), {T({2, 3, 4, 5})}},
      {wired(N("Reshape"), v("Reshape"), 2), {T({2, 3, 4}), I64({0, -1})}},
      {wired(N("Slice"), 13, 5), {T({6, 4}), I64({-1}), I64({-7}), I64({0}), I64({-2})}},
      {wired(N("Squeeze").attr("axes", A::Ints({-2})), 11, 1), {T({2, 1, 4})}},
      {wired(N("Unsqueeze").attr("axes", A::Ints({-1, 0})), v("Unsqueeze"), 1), {T({2, 3})}},
      {wired(N("ReduceSum").attr("keepdims", A::Int(1)).attr("noop_with_empty_axes", A::Int(1)), 13, 2),
       {T({2, 3, 4}), I64({})}},
      {wired(N("ReduceL2").attr("axes", A::Ints({-1})).attr("keepdims", A::Int(0)), 13, 1), {T({2, 3, 4})}},
      {wired(N("MatMul"), v("MatMul"), 2), {T({4}), T({3, 4, 5})}},
      {wired(N("Expand"), 13, 2), {T({2, 1, 4}), I64({3, 1})}},
      {wired(N("Flatten").attr("axis", A::Int(0)), v("Flatten"), 1), {T({2, 3, 4})}},
      {wired(N("Softmax"), 11, 1), {T({2, 3, 4})}},
      {wired(N("Attention", "com.microsoft").attr("num_heads", A::Int(2)), v("Attention", "com.microsoft"), 5, 2),
       {T({2, 3, 4}), T({4, 12}), T({12}), absent(), T({2, 2, 2, 5, 2})}},
      {wired(N("MultiHeadAttention", "com.microsoft").attr("num_heads", A::Int(2)),
             v("MultiHeadAttention", "com.microsoft"), 8, 3),
       {T({2, 3, 8}), T({2, 3, 8}), T({2, 3, 8}), absent(), absent(), absent(), T({2, 2, 5, 4}), T({2, 2, 5, 4})}},
      {wired(N("Attention").attr("q_num_heads", A::Int(2)).attr("kv_num_heads", A::Int(1)), v("Attention"), 6, 3),
       {T({2, 3, 8}), T({2, 5, 4}), T({2, 5, 4}), absent(), T({2, 1, 4, 4}), T({2, 1, 4, 4})}},
  };
}

// The generic probes, tried in turn on every pair without a case of its own:
// one operand, two that broadcast (where a same-shape rule and a broadcasting
// one part), then two of the same shape, at the pair's largest since
// version and then at a current opset (an ONNX operator whose line is older
// than the operator itself, Acos since 1 say, has no registry rule at the
// line's version; a host never asks for it there).
constexpr uint64_t kCurrentOpset = 21;

// Builds up to two rounds of the same three questions, in the order they are to be tried. The test
// stops at the first one both sides answer, so a later probe is asked only when at least one side
// had no answer to those before it.
std::vector<AgreementCase> probes(const Pair& pair, uint64_t opset) {
  std::vector<AgreementCase> out;
  // A pair whose line is since 13 is asked at 13 and then at 21. From 21 on both values are equal
  // and the second round repeats the first, which costs time but changes no result.
  for (uint64_t at : {opset, std::max(opset, kCurrentOpset)}) {
    out.push_back({wired(N(pair.first, pair.second), at, 1), {T({2, 3, 4})}});
    // Broadcasting gives [2, 3, 4] here, while a rule that copies the first operand's shape gives
    // [2, 1, 4], so the wrong one of the two cannot pass.
    out.push_back({wired(N(pair.first, pair.second), at, 2), {T({2, 1, 4}), T({3, 1})}});
    // For operators that turn down operands of unequal shape, which the probe before this one
    // cannot reach.
    out.push_back({wired(N(pair.first, pair.second), at, 2), {T({2, 3, 4}), T({2, 3, 4})}});
  }
  return out;
}

// Operators no case reaches, each with the reason. An operator added to the
// table shows up as unreached until it has a case or a line here; a line here
// that a case reaches is reported too.
constexpr std::string_view kNoBindingRule =
    "the binding has no rule for its outputs, so the host runs its nodes";
// Unlike the reason above, this one is for a pair the binding may well have shapes for: with no
// Resolved answer from the registry there is nothing to compare them with.
constexpr std::string_view kNoRegistryRule = "the registry has no rule to hold the binding's against";
// Unique and NonMaxSuppression are such operators: how many rows they give depends on the data, so
// no rule over input shapes can tell.
constexpr std::string_view kKernelSized = "its output extents are known only once the kernel has run";
// Compress with condition {1, 0, 1} keeps 2 of 3 rows. The count lies in the values of the
// condition and not in its shape.
constexpr std::string_view kValueCount =
    "its output extent is a count of input values (true conditions), which the registry leaves open";

// An entry excuses a pair from the `unreached` and `missed` reports, but does not stop it from
// being asked: its own cases and the probes still run, which is how an outdated entry is found.
// Keys match on type and domain together, so LinearAttention needs a line for each of its two
// domains. The reason is only text for the report and decides nothing.
const std::map<Pair, std::string_view> kNotReached = {
    {{"AffineGrid", ""}, kNoBindingRule},
    {{"ArgMax", ""}, kNoBindingRule},
    {{"ArgMin", ""}, kNoBindingRule},
    {{"BlockQuantizedMatMul", "pkg.vorq"}, kNoBindingRule},
    {{"BlockQuantizedMoE", "pkg.vorq"}, kNoBindingRule},
    {{"CenterCropPad", ""}, kNoBindingRule},
    {{"Col2Im", ""}, kNoBindingRule},
    {{"CompressedSparseAttention", "pkg.vorq"}, kNoBindingRule},
    {{"Constant", ""}, kNoBindingRule},
    {{"DynamicQuantizeLinear", ""}, kNoBindingRule},
    {{"FusedAttention", "com.microsoft"}, kNoBindingRule},
    {{"FusedGemm", "com.microsoft"}, kNoBindingRule},
    {{"FusedMatMulBias", "com.microsoft"}, kNoBindingRule},
    {{"GatherElements", ""}, kNoBindingRule},
    {{"GridSample", ""}, kNoBindingRule},
    {{"IndexShare", "pkg.vorq"}, kNoBindingRule},
    {{"LinearAttention", ""}, kNoBindingRule},
    {{"LinearAttention", "com.microsoft"}, kNoBindingRule},
    {{"OneHot", ""}, kNoBindingRule},
    {{"PackedVarlenAttention", "pkg.vorq"}, kNoBindingRule},
    {{"Pad", ""}, kNoBindingRule},
    {{"Size", ""}, kNoBindingRule},
    {{"SpaceToDepth", ""}, kNoBindingRule},
    {{"SparseKvGather", "pkg.vorq"}, kNoBindingRule},
    {{"VarlenAttention", "pkg.vorq"}, kNoBindingRule},
    // Extents that follow input values: TopK's k and Range's bounds (neither
    // has a binding rule either), NonZero's count of nonzero elements.
    {{"TopK", ""}, kNoBindingRule},
    {{"Range", ""}, kNoBindingRule},
    {{"NonZero", ""}, kNoBindingRule},
    {{"Unique", ""}, kKernelSized},
    {{"NonMaxSuppression", ""}, kKernelSized},
    {{"Compress", ""}, kValueCount},
    {{"CumProd", ""}, kNoRegistryRule},
    {{"DsaIndexSelect", "pkg.vorq"}, kNoRegistryRule},
    {{"PackedMultiHeadAttention", "com.microsoft"}, kNoRegistryRule},
};

// Words for the registry's half of a `why`. Only a failure carries a message of its own.
// "resolved" does occur there: it means the registry answered and the binding was the side that
// did not.
std::string registry_text(const SharedShapeResult& r) {
  if (const auto* failed = r.get_if<SharedShapeResult::Failed>()) return failed->message;
  return r.get_if<SharedShapeResult::Unresolved>() ? "unresolved" : "resolved";
}

// A case reaches its operator when both sides answer; then they must agree.
// `why` gets what kept a case that does not reach it.
bool reaches(const AgreementCase& c, OutputShapeFamily family, std::string& disagreements, std::string& why) {
  // `a` stays alive to the end of the function because `resolved` points into its registry result.
  const Answers a = answer(c, family);
  const auto* resolved = a.registry.get_if<SharedShapeResult::Resolved>();
  // One side without an answer is enough to miss. That is not counted as a disagreement, as there
  // are no two sets of extents to compare; the caller decides whether the miss matters.
  if (!a.binding || !resolved) {
    // Both halves are always written, whichever side fell short, so the report tells a missing
    // binding rule from a missing registry rule. `why` is left untouched when the case does reach
    // its operator.
    why = "binding: " + (a.binding ? shapes_text(*a.binding) : a.binding.error()) +
          "; registry: " + registry_text(a.registry);
    return false;
  }
  // All outputs are compared at once, so a difference in a second or third output counts as much
  // as one in the first.
  if (shapes_text(*a.binding) != shapes_text(resolved->shapes)) {
    disagreements += c.node.domain + "::" + c.node.op_type + " binding " + shapes_text(*a.binding) + " registry " +
                     shapes_text(resolved->shapes) + "; ";
  }
  // A disagreement still counts as reaching the operator. It is reported through `disagreements`,
  // and returning false would list the same operator as unreached or missed too.
  return true;
}

// Runs in three passes that share `reached`: the cases written for an operator, then the probes
// for pairs still not reached, then the check of kNotReached. The order matters, as the last pass
// can call an entry outdated only once every case and probe has had its turn. Findings are
// collected as text and checked at the end, so one run shows them all.
TEST(StrategyRegistryAgreement, EveryTableOperatorShapesAlike) {
  const auto ops = table_ops();
  // Keyed by pair without the opset: one answered case at one opset marks the operator as reached.
  std::set<Pair> reached;
  std::string disagreements;
  // A case of its own that misses an operator not listed below tests nothing.
  std::string missed;
  for (const AgreementCase& c : specific_cases(ops)) {
    const Pair pair{c.node.op_type, c.node.domain};
    std::string why;
    // The family is looked up by the case's own type and domain. at() throws if the table has no
    // such pair, which also covers the cases that name their opset as a number.
    if (reaches(c, ops.at(pair).family, disagreements, why)) {
      // Judged for each case and not for each operator. CausalConvWithState of com.microsoft has
      // two cases, and if only one of them is answered the other is still reported. Operators in
      // kNotReached are let off, so a case may stand ready for one, such as Pad or TopK, before
      // the binding has a rule for it.
      reached.insert(pair);
    } else if (!kNotReached.contains(pair)) {
      missed += c.node.domain + "::" + c.node.op_type + " (" + why + ")\n";
    }
  }
  std::string unreached;
  for (const auto& [pair, op] : ops) {
    // What counts is whether a pair was reached, not whether it has a case: a pair whose own cases
    // all missed goes through the probes too.
    if (reached.contains(pair)) continue;
    std::string first_why;  // the first probe's says the most
    for (const AgreementCase& c : probes(pair, op.opset)) {
      std::string why;
      // A probe can add to `disagreements` just as a written case does, so the generic pass checks
      // extents and does not merely look for an answer.
      if (reaches(c, op.family, disagreements, why)) {
        reached.insert(pair);
        break;
      }
      // A miss always fills `why`, so the empty test holds only for the first probe and the later
      // reasons are dropped.
      if (first_why.empty()) first_why = std::move(why);
    }
    if (!reached.contains(pair) && !kNotReached.contains(pair)) {
      // The pair is printed in the form of a kNotReached key, type before domain, so it can be
      // copied there and given a reason.
      unreached += "{\"" + pair.first + "\", \"" + pair.second + "\"} (" + first_why + ")\n";
    }
  }
  std::string stale;
  for (const auto& [pair, reason] : kNotReached) {
    // An entry is outdated in two ways: its pair has left the table, or something reached it. Were
    // the binding to gain a rule for Pad, the case of [2, 3] with pads {0, 1, 1, 2} would be
    // answered on both sides as [3, 6], Pad would enter `reached`, and its line would have to go.
    if (!ops.contains(pair) || reached.contains(pair)) {
      stale += pair.second + "::" + pair.first + " (listed as: " + std::string(reason) + "); ";
    }
  }
  // Comparing with an empty string makes a failure print the whole collected text. EXPECT_EQ goes
  // on after a failure, so all four reports appear together.
  EXPECT_EQ(disagreements, "");
  EXPECT_EQ(unreached, "");
  EXPECT_EQ(missed, "");
  EXPECT_EQ(stale, "") << "no longer in the table, or reached by a case";
}

}  // namespace
}  // namespace tarnel_ep_plugin::testing
