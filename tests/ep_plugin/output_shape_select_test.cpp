// Choosing output-shape strategies: operator families, attribute reads,
// domain and opset rules, and the reasons of nodes that cannot be shaped.
#include <cmath>
#include <limits>

#include "shape_fixture.h"

namespace tarnel_ep_plugin::testing {
namespace {

using A = Attribute;

// One table row: the node, input shapes and output count handed to the selection, and the strategy
// it must give back. The tables fill these members by position, so their order is fixed by the
// rows; a new member goes last and needs a default, or the existing rows no longer mean what they
// say.
struct Case {
  const char* name;
  Node node;
  std::vector<StaticShape> statics;
  size_t outputs;
  SI expected;
  // Rows that stop before this value leave the choice to op type and domain. Add, Where, Relu,
  // CumSum and DequantizeLinear pass a family; the second Relu row leaves it out and expects an
  // Unsupported.
  OutputShapeFamily family = OutputShapeFamily::OwnRule;  // as the node's registration names it
};

// Without a reason the row expects that none is given, so a rule that starts to explain itself
// makes such a row fail. The reason is a view that does not own its text; the callers here pass
// string literals, which last for the whole run.
SI unsupported(std::string op, std::string domain, std::optional<std::string_view> reason = std::nullopt) {
  return SI::Unsupported{std::move(op), std::move(domain), reason};
}

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const SI got = SI::for_node(c.node, c.statics, c.outputs, c.family);
    // Goes on after a mismatch, so one run reports each failing row by name. Two equal variant
    // numbers in the message mean the right strategy with wrong values in it, such as a Gather on
    // another axis.
    EXPECT_TRUE(same(got, c.expected)) << c.name << ": got variant " << got.index() << ", expected "
                                       << c.expected.index();
    // Looks at an Unsupported that is itself the result. A reason inside the fallback of a shared
    // rule, as in the Einsum and STFT rows, does not reach this comparison and rests on same().
    if (const auto* u = got.get_if<SI::Unsupported>()) {
      EXPECT_EQ(u->reason, c.expected.get_if<SI::Unsupported>()->reason) << c.name;
    }
  }
}

// Attributes pass into the strategy with their defaults filled in: Gather without an axis gives 0,
// and GroupQueryAttention with 32 heads and no kv_num_heads gives {32, 32}. An attribute of
// another kind counts as absent, so a float transB of 1.0 leaves Gemm at {false, false}.
// SkipLayerNormalization does not follow its axis attribute: the row sets 0 and still expects -1.
TEST(ShapeStrategySelect, FamiliesByOpType) {
  // The strategies are written in the order of their own fields, not of the node's attributes.
  // Shape with start 1 and end -1 is Shape{-1, 1}, the end first. Split carries axis, sizes,
  // num_outputs and the node's output count, so the row with sizes {1, 3} and two outputs ends in
  // 2, while the num_outputs row has 3 twice, once from the attribute and once from the node.
  const std::vector<Case> cases = {
      {"Add", N("Add"), {}, 1, SI::ElementwiseBroadcast{}, OutputShapeFamily::Broadcast},
      {"Where in any domain", N("Where", "com.example"), {}, 1, SI::ElementwiseBroadcast{}, OutputShapeFamily::Broadcast},
      {"Relu", N("Relu"), {}, 1, SI::SameAsInput{0}, OutputShapeFamily::SameShape},
      // The binding names no op type of a family: without its registration's
      // word a node of one has no rule.
      {"Relu without a family", N("Relu"), {}, 1, unsupported("Relu", "")},
      {"Dropout with its mask", N("Dropout"), {}, 2, SI::SameAsInputMultiOutput{0, 2}},
      {"CumSum", N("CumSum"), {}, 1, SI::SameAsInput{0}, OutputShapeFamily::SameShape},
      {"DequantizeLinear", N("DequantizeLinear"), {}, 1, SI::SameAsInput{0}, OutputShapeFamily::SameShape},
      {"MatMul", N("MatMul"), {}, 1, SI::MatMul{}},
      {"QLinearMatMul", N("QLinearMatMul"), {}, 1, SI::QLinearMatMul{}},
      {"Gemm transA", N("Gemm").attr("transA", A::Int(1)).attr("transB", A::Int(0)), {}, 1, SI::Gemm{true, false}},
      {"Gemm float transB ignored", N("Gemm").attr("transB", A::Float(1.0f)), {}, 1, SI::Gemm{false, false}},
      {"MatMulNBits", N("MatMulNBits", "com.microsoft").attr("N", A::Int(64)), {}, 1, SI::MatMulNBits{64}},
      {"Concat", N("Concat").attr("axis", A::Int(-1)), {}, 1, SI::Concat{-1}},
      {"Gather default", N("Gather"), {}, 1, SI::Gather{0}},
      {"GatherND", N("GatherND").attr("batch_dims", A::Int(1)), {}, 1, SI::GatherND{1}},
      {"GatherBlockQuantized", N("GatherBlockQuantized", "com.microsoft").attr("bits", A::Int(8)), {}, 1,
       SI::GatherBlockQuantized{8}},
      {"Transpose no perm", N("Transpose"), {}, 1, SI::Transpose{}},
      {"Transpose perm", N("Transpose").attr("perm", A::Ints({1, 0})), {}, 1,
       SI::Transpose{std::vector<int64_t>{1, 0}}},
      {"Shape", N("Shape").attr("start", A::Int(1)).attr("end", A::Int(-1)), {}, 1, SI::Shape{-1, 1}},
      {"Shape default", N("Shape"), {}, 1, SI::Shape{std::nullopt, 0}},
      {"Unsqueeze axes", N("Unsqueeze").attr("axes", A::Ints({0})), {}, 1, SI::Unsqueeze{{0}}},
      {"Reshape allowzero", N("Reshape").attr("allowzero", A::Int(1)), {}, 1, SI::Reshape{true}},
      {"Slice", N("Slice"), {}, 1, SI::Slice{}},
      {"Split sizes", N("Split").attr("axis", A::Int(-1)).attr("split", A::Ints({1, 3})), {}, 2,
       SI::Split{-1, std::vector<int64_t>{1, 3}, std::nullopt, 2}},
      {"Split num_outputs", N("Split").attr("num_outputs", A::Int(3)), {}, 3, SI::Split{0, std::nullopt, 3, 3}},
      {"LayerNormalization", N("LayerNormalization").attr("axis", A::Int(1)), {}, 3, SI::LayerNorm{{}, 1, 3}},
      {"RMSNormalization default axis", N("RMSNormalization"), {}, 1, SI::LayerNorm{{}, -1, 1}},
      {"Skip 4 outputs", N("SkipLayerNormalization", "com.microsoft").attr("axis", A::Int(0)), {}, 4,
       SI::LayerNorm{{3}, -1, 4}},
      {"SkipSimplified 3 outputs", N("SkipSimplifiedLayerNormalization", "com.microsoft"), {}, 3,
       SI::LayerNorm{{}, -1, 3}},
      {"CausalConvWithState", N("CausalConvWithState"), {}, 2, SI::CausalConvWithState{}},
      {"Compress", N("Compress").attr("axis", A::Int(1)), {}, 1, SI::Compress{1}},
      {"Compress no axis", N("Compress"), {}, 1, SI::Compress{}},
      {"HannWindow", N("HannWindow"), {}, 1, SI::Window{}},
      {"RotaryEmbedding", N("RotaryEmbedding", "com.microsoft"), {}, 1, SI::RotaryEmbedding{}},
      {"MultiHeadAttention", N("MultiHeadAttention", "com.microsoft").attr("num_heads", A::Int(8)), {}, 3,
       SI::MultiHeadAttention{8, 3}},
      {"GQA kv defaults to heads", N("GroupQueryAttention", "com.microsoft").attr("num_heads", A::Int(32)), {}, 3,
       SI::GroupQueryAttention{32, 32}},
      {"GQA kv", N("GroupQueryAttention", "com.microsoft").attr("num_heads", A::Int(32)).attr("kv_num_heads", A::Int(8)),
       {}, 3, SI::GroupQueryAttention{32, 8}},
      {"PackedMultiHeadAttention", N("PackedMultiHeadAttention", "com.microsoft"), {}, 1,
       SI::PackedMultiHeadAttention{}},
      {"unknown op", N("Frobnicate", "x.y"), {}, 1, unsupported("Frobnicate", "x.y")},
  };
  check(cases);
}

// The empty domain and "ai.onnx" are not interchangeable here. DFT, ConstantOfShape, Expand, Tile,
// Einsum and STFT in the empty domain give a shared rule that carries a fallback. Spelled
// "ai.onnx", DFT gives the plain Dft strategy and the other five are unsupported without a reason.
// Unique and Attention do accept the spelled-out name.
TEST(ShapeStrategySelect, DomainsOpsetsAndSharedRules) {
  // Opset and attributes decide where axes come from. ReduceSum takes them from an input at 13,
  // ReduceMean not yet at 13 but at 18. For Squeeze at 13 the axes attribute wins over a bound
  // second input, and at 11 that input is ignored. Bad counts do not fail the node: kv_num_heads
  // -2 becomes 0. Of qkv_hidden_sizes {768, 768, 512} the last one is kept, but a 0 among them
  // drops the size to nullopt.
  const std::vector<Case> cases = {
      {"Unique onnx", N("Unique", "ai.onnx"), {}, 4, SI::KernelSized{}},
      {"NMS", N("NonMaxSuppression"), {}, 1, SI::KernelSized{}},
      {"Unique contrib", N("Unique", "com.microsoft"), {}, 4, unsupported("Unique", "com.microsoft")},
      {"DFT empty domain", N("DFT").opset(17), {}, 1, shared("DFT", SI::Dft{false, std::nullopt, 1})},
      {"DFT opset 20", N("DFT").opset(20), {}, 1, shared("DFT", SI::Dft{false, std::nullopt, -2})},
      {"DFT ai.onnx", N("DFT", "ai.onnx").opset(17).attr("onesided", A::Int(1)).attr("axis", A::Int(2)), {}, 1,
       SI::Dft{true, 2, 1}},
      {"DFT no opset", N("DFT", "ai.onnx"), {}, 1, SI::Dft{false, std::nullopt, 1}},
      {"ConstantOfShape", N("ConstantOfShape"), {}, 1, shared("ConstantOfShape", SI::ConstantOfShape{})},
      {"Expand", N("Expand"), {}, 1, shared("Expand", SI::Expand{})},
      {"Tile", N("Tile"), {}, 1, shared("Tile", SI::Tile{})},
      {"Einsum", N("Einsum"), {}, 1,
       shared("Einsum", unsupported("Einsum", "", "the shared native Einsum rule did not resolve concrete extents"))},
      {"STFT", N("STFT"), {}, 1,
       shared("STFT", unsupported("STFT", "", "the shared native STFT rule did not resolve concrete extents"))},
      {"ConstantOfShape ai.onnx", N("ConstantOfShape", "ai.onnx"), {}, 1, unsupported("ConstantOfShape", "ai.onnx")},
      {"Expand ai.onnx", N("Expand", "ai.onnx"), {}, 1, unsupported("Expand", "ai.onnx")},
      {"Tile ai.onnx", N("Tile", "ai.onnx"), {}, 1, unsupported("Tile", "ai.onnx")},
      {"Einsum ai.onnx", N("Einsum", "ai.onnx"), {}, 1, unsupported("Einsum", "ai.onnx")},
      {"STFT ai.onnx", N("STFT", "ai.onnx"), {}, 1, unsupported("STFT", "ai.onnx")},
      {"Squeeze from input", N("Squeeze").opset(13).inputs({true, true}), {}, 1, SI::SqueezeFromInput{}},
      {"Squeeze axes input absent", N("Squeeze").opset(13).inputs({true, false}), {}, 1, SI::SqueezeAllOnes{}},
      {"Squeeze opset 11", N("Squeeze").opset(11).inputs({true, true}), {}, 1, SI::SqueezeAllOnes{}},
      {"Squeeze axes attribute", N("Squeeze").opset(13).inputs({true, true}).attr("axes", A::Ints({0})), {}, 1,
       SI::SqueezeAxes{{0}}},
      {"ReduceSum 13", N("ReduceSum").opset(13), {}, 1, SI::ReductionFromInput{true, false}},
      {"ReduceMean 13", N("ReduceMean").opset(13), {}, 1, SI::Reduction{std::nullopt, true, false}},
      {"ReduceMean 18 flags", N("ReduceMean").opset(18).attr("keepdims", A::Int(0)).attr("noop_with_empty_axes", A::Int(1)),
       {}, 1, SI::ReductionFromInput{false, true}},
      {"ReduceMax 11 axes", N("ReduceMax").opset(11).attr("axes", A::Ints({1})), {}, 1,
       SI::Reduction{std::vector<int64_t>{1}, true, false}},
      {"keepdims of the wrong kind", N("ReduceL2").opset(11).attr("keepdims", A::Float(0.0f)), {}, 1,
       SI::Reduction{std::nullopt, true, false}},
      {"Attention onnx", N("Attention").attr("q_num_heads", A::Int(8)), {}, 3, SI::Attention{8, 8, 3}},
      {"Attention onnx negative kv", N("Attention", "ai.onnx").attr("q_num_heads", A::Int(8)).attr("kv_num_heads", A::Int(-2)),
       {}, 1, SI::Attention{8, 0, 1}},
      {"Attention contrib", N("Attention", "com.microsoft").attr("num_heads", A::Int(12))
           .attr("qkv_hidden_sizes", A::Ints({768, 768, 512})), {}, 2, SI::ContribAttention{512, 12, 2}},
      {"Attention contrib bad sizes", N("Attention", "com.microsoft").attr("num_heads", A::Int(-3))
           .attr("qkv_hidden_sizes", A::Ints({768, 0, 512})), {}, 1, SI::ContribAttention{std::nullopt, 0, 1}},
      {"Attention other domain", N("Attention", "x"), {}, 1, unsupported("Attention", "x")},
      {"DsaIndexSelect other domain", N("DsaIndexSelect", "com.microsoft"), {}, 1,
       unsupported("DsaIndexSelect", "com.microsoft")},
  };
  check(cases);
}

TEST(ShapeStrategySelect, Reasons) {
  // A missing N and an N of 0 share one text, so the reason does not tell them apart. The texts
  // are compared in full: rewording one in the selection means changing its row.
  const std::vector<Case> cases = {
      {"MatMulNBits N=0", N("MatMulNBits", "com.microsoft").attr("N", A::Int(0)), {}, 1,
       unsupported("MatMulNBits", "com.microsoft", "MatMulNBits without a usable N attribute")},
      {"MatMulNBits without N", N("MatMulNBits", "com.microsoft"), {}, 1,
       unsupported("MatMulNBits", "com.microsoft", "MatMulNBits without a usable N attribute")},
      {"Unsqueeze without axes", N("Unsqueeze").opset(13), {}, 1,
       unsupported("Unsqueeze", "", "Unsqueeze opset-13 takes axes from input[1]")},
  };
  check(cases);
}

TEST(ShapeStrategySelect, ConvGeometry) {
  const char* reason = "Conv attributes/input shapes do not determine the output";
  const auto conv = [] { return N("Conv"); };
  // A 3-channel 32 by 32 input and eight 3 by 3 filters. The first extent of the weights, 8, is
  // the output channel count expected at the end of the strategies for this pair.
  const std::vector<StaticShape> nchw = {S({1, 3, 32, 32}), S({8, 3, 3, 3})};
  // Each spatial axis is written as kernel, begin pad, end pad, stride and a fifth value that
  // stays 1 in these rows. Kernel 3, pads 1 and stride 2 give {3, 1, 1, 2, 1}; without attributes,
  // weights of {16, 3, 5, 1} give kernels 5 and 1, no padding and stride 1. An open batch or input
  // extent is no obstacle, as none of these numbers depends on it, while an open filter count or
  // kernel extent leaves a number missing.
  const std::vector<Case> cases = {
      {"attributes", conv().attr("kernel_shape", A::Ints({3, 3})).attr("pads", A::Ints({1, 1, 1, 1}))
           .attr("strides", A::Ints({2, 2})), nchw, 1, SI::Conv{{{3, 1, 1, 2, 1}, {3, 1, 1, 2, 1}}, 8}},
      {"kernel from weights, open batch and spatial", conv().attr("auto_pad", A::String("NOTSET")),
       {S({-1, 3, -1, -1}), S({16, 3, 5, 1})}, 1, SI::Conv{{{5, 0, 0, 1, 1}, {1, 0, 0, 1, 1}}, 16}},
      {"auto_pad of another kind counts as absent", conv().attr("auto_pad", A::Int(1)), nchw, 1,
       SI::Conv{{{3, 0, 0, 1, 1}, {3, 0, 0, 1, 1}}, 8}},
      {"ConvInteger 1-D", N("ConvInteger"), {S({1, 2, 10}), S({4, 2, 3})}, 1, SI::Conv{{{3, 0, 0, 1, 1}}, 4}},
      // Automatic padding is the registry's rule; only the empty domain has it.
      {"auto_pad SAME_UPPER", conv().attr("auto_pad", A::String("SAME_UPPER")), nchw, 1,
       shared("Conv", unsupported("Conv", "", reason))},
      {"auto_pad VALID in ai.onnx", N("Conv", "ai.onnx").attr("auto_pad", A::String("VALID")), nchw, 1,
       unsupported("Conv", "ai.onnx", reason)},
      {"open out channels", conv(), {S({1, 3, 32, 32}), S({-1, 3, 3, 3})}, 1, unsupported("Conv", "", reason)},
      {"weight rank differs without kernel_shape", conv(), {S({1, 3, 32, 32}), S({8, 3, 3})}, 1,
       unsupported("Conv", "", reason)},
      {"open kernel extent", conv(), {S({1, 3, 32, 32}), S({8, 3, -1, 3})}, 1, unsupported("Conv", "", reason)},
      {"input rank 2", conv(), {S({1, 3}), S({8, 3})}, 1, unsupported("Conv", "", reason)},
      {"no weight shape", conv(), {S({1, 3, 32, 32})}, 1, unsupported("Conv", "", reason)},
      {"strides of the wrong length", conv().attr("strides", A::Ints({1})), nchw, 1, unsupported("Conv", "", reason)},
      {"pads of the wrong length", conv().attr("pads", A::Ints({1, 1})), nchw, 1, unsupported("Conv", "", reason)},
  };
  check(cases);
}

TEST(ShapeStrategySelect, DsaIndexSelectFrozenInterface) {
  // A node that passes, built anew on each call. A row that changes one thing about it can trace
  // the expected reason to that change.
  const auto dsa = [] {
    return N("DsaIndexSelect", "pkg.vorq").opset(1).inputs({true, true, true, true}).attr("top_k", A::Int(16))
        .attr("scale", A::Float(0.125f));
  };
  // Query, key, weights and bias, in input order, with agreeing extents: batch 2 in each, width 64
  // in query and key, 5 and 4 in query and weights, and 5 and 300 again at the end of the bias.
  // The bias's second extent is 1 because a head extent of 4 is refused below.
  const std::vector<StaticShape> shapes = {S({2, 5, 4, 64}), S({2, 300, 64}), S({2, 5, 4}), S({2, 1, 5, 300})};
  const float inf = std::numeric_limits<float>::infinity();
  auto why = [](std::string_view r) { return unsupported("DsaIndexSelect", "pkg.vorq", r); };
  // The row without an opset has no top_k or scale either, yet expects the schema reason: that
  // check comes before the attribute checks. The scale must be a finite float above 0, so 0,
  // infinity and NaN share a reason. An integer weights_scale counts as absent and passes, while
  // the float -1.0 is refused. A key length of 300 against 299 in the bias is an inconsistency; an
  // open extent is not.
  const std::vector<Case> cases = {
      {"valid", dsa(), shapes, 1, SI::DsaIndexSelect{16}},
      {"open extents agree", dsa().attr("weights_scale", A::Float(2.0f)),
       {S({-1, 5, 4, 64}), S({2, -1, 64}), S({2, 5, -1}), S({2, -1, 5, 300})}, 1, SI::DsaIndexSelect{16}},
      {"weights_scale of another kind is absent", dsa().attr("weights_scale", A::Int(-1)), shapes, 1,
       SI::DsaIndexSelect{16}},
      {"no own opset", N("DsaIndexSelect", "pkg.vorq").inputs({true, true, true, true}), shapes, 1,
       why("DsaIndexSelect has no schema at the imported opset")},
      {"extra attribute", dsa().attr("causal", A::Int(1)), shapes, 1,
       why("DsaIndexSelect has an attribute outside the frozen v1 ABI")},
      {"three shapes", dsa(), {shapes[0], shapes[1], shapes[2]}, 1, why("DsaIndexSelect requires four input shapes")},
      {"input absent", dsa().inputs({true, true, false, true}), shapes, 1,
       why("DsaIndexSelect inputs are all required")},
      {"two outputs", dsa(), shapes, 2, why("DsaIndexSelect requires exactly one output")},
      {"top_k 0", dsa().attr("top_k", A::Int(0)), shapes, 1,
       why("DsaIndexSelect requires a positive integer top_k attribute")},
      {"scale 0", dsa().attr("scale", A::Float(0.0f)), shapes, 1,
       why("DsaIndexSelect requires a finite positive float scale attribute")},
      {"scale inf", dsa().attr("scale", A::Float(inf)), shapes, 1,
       why("DsaIndexSelect requires a finite positive float scale attribute")},
      {"scale NaN", dsa().attr("scale", A::Float(std::nanf(""))), shapes, 1,
       why("DsaIndexSelect requires a finite positive float scale attribute")},
      {"weights_scale negative", dsa().attr("weights_scale", A::Float(-1.0f)), shapes, 1,
       why("DsaIndexSelect weights_scale must be a finite positive float")},
      {"ranks", dsa(), {shapes[0], shapes[1], S({2, 5, 4, 1}), shapes[3]}, 1,
       why("DsaIndexSelect input ranks must be query=4, key=3, weights=3, bias=4")},
      {"key length vs bias", dsa(), {shapes[0], shapes[1], shapes[2], S({2, 1, 5, 299})}, 1,
       why("DsaIndexSelect static input dimensions are inconsistent")},
      {"head broadcast", dsa(), {shapes[0], shapes[1], shapes[2], S({2, 4, 5, 300})}, 1,
       why("DsaIndexSelect attention_bias head-broadcast dimension must be 1")},
  };
  check(cases);
}

TEST(ShapeStrategySelect, SharedNativeKeepsAFullNodeCopy) {
  N tile = N("Tile").opset(13).inputs({true, true});
  tile.node.name = "tile_0";
  const SI s = SI::for_node(tile, {}, 1);
  // This local hides the shared() helper of the tables for the rest of the test.
  const auto* shared = s.get_if<SI::SharedNative>();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->node->name, "tile_0");
  EXPECT_EQ(shared->node->opset_version, 13u);
  EXPECT_EQ(shared->node->inputs.size(), 2u);
  const SI copy = s;  // deep copy, node and fallback included
  EXPECT_TRUE(same(copy, s));
  // The line above has shown equal contents, so unlike addresses prove that the copy owns a second
  // node. A copy that shared the first node would still have passed that line.
  EXPECT_NE(copy.get_if<SI::SharedNative>()->node.get(), shared->node.get());
}

// Whether the output shape depends on the contents of an input follows from the strategy and the
// node's bound inputs together, so one op type can give both answers.
TEST(ShapeStrategySelect, ReadsRuntimeValues) {
  struct RCase {
    const char* name;
    Node node;
    bool reads;
  };
  // Each flag is one input position, false for one left out. DFT with {true, false, true} reads
  // values because of its third input, with {true, false} it does not; Split reads them once a
  // second input is bound. Unique, which the table above selects as KernelSized, reads none, and
  // an op without a rule gives false too.
  const std::vector<RCase> cases = {
      {"Add", N("Add").inputs({true, true}), false},
      {"Reshape", N("Reshape").inputs({true, true}), true},
      {"Slice", N("Slice").inputs({true, true, true}), true},
      {"Compress", N("Compress").inputs({true, true}), true},
      {"Split with sizes input", N("Split").opset(18).inputs({true, true}), true},
      {"Split without", N("Split").opset(18).inputs({true}), false},
      {"HannWindow", N("HannWindow").inputs({true}), true},
      {"Squeeze with axes input", N("Squeeze").opset(13).inputs({true, true}), true},
      {"ReduceSum with axes input", N("ReduceSum").opset(13).inputs({true, true}), true},
      {"ReduceSum without axes input", N("ReduceSum").opset(13).inputs({true, false}), false},
      {"shared Tile", N("Tile").inputs({true, true}), true},
      {"shared DFT signal only", N("DFT").opset(20).inputs({true}), false},
      {"shared DFT with length", N("DFT").opset(20).inputs({true, true}), true},
      {"DFT with axis input", N("DFT", "ai.onnx").opset(20).inputs({true, false, true}), true},
      {"DFT length absent", N("DFT", "ai.onnx").opset(20).inputs({true, false}), false},
      {"Unique", N("Unique").inputs({true}), false},
      {"unknown", N("Nope").inputs({true}), false},
  };
  for (const auto& c : cases) {
    const SI s = SI::for_node(c.node, {}, 1);
    EXPECT_EQ(shape_inference_reads_runtime_values(s, c.node), c.reads) << c.name;
  }
}

}  // namespace
}  // namespace tarnel_ep_plugin::testing
