// The CPU claim policy: the registry test and its texts, the element-type and
// shape checks of STFT, TensorScatter, ScatterND, ScatterElements and
// QLinearMatMul, which stored domains select a check, and the acceptance
// record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ep_cpu/claim_fixture.h"
#include "ep_cpu/claims/claim_policy.h"
#include "ep_cpu/kernels/operator_table/kernel_table.h"
#include "ep_cpu/provider.h"
#include "ep_cpu/kernels/operator_table/kernel_table_stand_ins.h"

namespace {

using namespace tarnel_test;
using tarnel_ep_api::ClaimDecision;
using tarnel_ir::DataType;
using tarnel_ir::Dim;

// Input ids count up from 0 and output ids from 100, so they stay distinct for up to 100 inputs.
// Each input is present on the node; the tests express an absent one through an Undefined type
// instead.
tarnel_ir::Node make_node(std::string op, std::string domain, size_t inputs, size_t outputs) {
  std::vector<std::optional<tarnel_ir::ValueId>> in;
  for (size_t i = 0; i < inputs; ++i) in.emplace_back(tarnel_ir::ValueId(static_cast<uint32_t>(i)));
  std::vector<tarnel_ir::ValueId> out;
  for (size_t i = 0; i < outputs; ++i) out.emplace_back(static_cast<uint32_t>(100 + i));
  tarnel_ir::Node n(op, std::move(in), std::move(out));
  n.domain = std::move(domain);
  return n;
}

// The policy over the full table with stand-in factories.
std::string decide(const std::string& op, const std::string& domain, uint64_t opset, const Shapes& shapes,
                   const Types& types, size_t outputs = 1) {
  // Built on the first call and shared by the later ones, since the table does not depend on the
  // arguments.
  static const tarnel_ep_api::OpRegistry registry = tarnel_test::stand_in_registry();
  // Either list may be left empty to keep its checks out of a case. The longer one then sets the
  // input count: no shapes and eight types give a node with eight inputs.
  const size_t inputs = std::max(shapes.size(), types.size());
  ClaimDecision d =
      tarnel_ep_cpu::cpu_claim_decision(registry, make_node(op, domain, inputs, outputs), opset, shapes, types);
  // Folding acceptance into the word "supported" lets the tables compare one string per row. The
  // reason is dereferenced only for a refusal.
  return d.is_supported() ? "supported" : *d.reason();
}

// Gives n shapes of rank 0, which is not the same as an empty list: Shapes{} passes no shape
// information at all.
Shapes empty_shapes(size_t n) { return Shapes(n); }

TEST(ClaimPolicyTest, RegistryTestTexts) {
  struct Case {
    std::string op, domain;
    uint64_t opset;
    std::string text;
  };
  // The refusal has two forms. If the domain holds the op at a later version, the text names the
  // earliest one, as for CumProd at 11 against 26. Otherwise it only asks for a claim, as for
  // Relu, which is served in the ONNX domain but not in com.microsoft. An empty domain is printed
  // as ai.onnx.
  const std::vector<Case> cases = {
      {"CumProd", "", 11,
       "no handler for ai.onnx::CumProd at opset 11 \u2014 this EP registers CumProd since opset 26 (or: add a "
       "claim+handler)"},
      {"Gelu", "ai.onnx", 19,
       "no handler for ai.onnx::Gelu at opset 19 \u2014 this EP registers Gelu since opset 20 (or: add a "
       "claim+handler)"},
      {"Frobnicate", "", 17, "no handler for ai.onnx::Frobnicate at opset 17 \u2014 add a claim+handler"},
      {"Relu", "com.microsoft", 1, "no handler for com.microsoft::Relu at opset 1 \u2014 add a claim+handler"},
      {"MatMul", "", 0, "no handler for ai.onnx::MatMul at opset 0 \u2014 this EP registers MatMul since opset 1 (or: "
                        "add a claim+handler)"},
      {"Relu", "ai.onnx", 14, "supported"},
      {"CumProd", "", 26, "supported"},
  };
  // No shapes or types are passed, so the outcome rests on the table, and the two supported rows
  // show that Relu and CumProd accept a node about which nothing more is known.
  for (const Case& c : cases) EXPECT_EQ(decide(c.op, c.domain, c.opset, {}, {}), c.text) << c.op;
}

TEST(ClaimPolicyTest, StftElementTypes) {
  struct Case {
    Types types;
    std::string text;
  };
  // The start shared by the two signal refusals; each row appends the type it expects to see
  // reported.
  const std::string signal = "STFT signal must be float32, float16, or bfloat16 because this CPU kernel computes in "
                             "f32, got ";
  // Signal and frame_step are required, so a missing type reads as Undefined and is refused.
  // Window and frame_length are optional and may be missing or Undefined, but a window that is
  // present must have the signal's type: F16 beside F32 fails, BF16 beside BF16 passes. The {F64,
  // I64} row is refused for its signal alone, as its frame_step is valid.
  const std::vector<Case> cases = {
      {{}, signal + "Undefined"},
      {{F64, I64}, signal + "Float64"},
      {{F32}, "STFT frame_step must be int32 or int64, got Undefined"},
      {{F16, F32}, "STFT frame_step must be int32 or int64, got Float32"},
      {{F32, I64}, "supported"},
      {{BF16, I32, BF16}, "supported"},
      {{F32, I64, F16}, "STFT window dtype Float16 must match signal dtype Float32"},
      {{F32, I64, UNDEF}, "supported"},
      {{F32, I64, UNDEF, I32}, "supported"},
      {{F32, I64, F32, UNDEF}, "supported"},
      {{F32, I64, F32, F32}, "STFT frame_length must be int32 or int64, got Float32"},
  };
  // "ai.onnx" is the same domain spelled out.
  for (const char* domain : {"", "ai.onnx"}) {
    // Each type is paired with a rank-0 shape, so the two lists have the same length and only the
    // types decide.
    for (const Case& c : cases) {
      EXPECT_EQ(decide("STFT", domain, 17, empty_shapes(c.types.size()), c.types), c.text)
          << domain << " " << c.types.size();
    }
  }
}

TEST(ClaimPolicyTest, TensorScatterElementTypes) {
  struct Case {
    Types types;
    std::string text;
  };
  // An empty type list passes, while a list of one or four is refused by count. Two Bool types
  // match each other and are still refused, so the cache type is checked in its own right and not
  // just against the update. The write_indices type matters only when a third input is given.
  const std::vector<Case> cases = {
      {{}, "supported"},
      {{F32}, "TensorScatter requires 2 or 3 inputs, got 1"},
      {{F32, F32, I64, I64}, "TensorScatter requires 2 or 3 inputs, got 4"},
      {{BOOL, BOOL}, "TensorScatter: cache dtype Bool is not implemented by the CPU kernel"},
      {{F32, F16}, "TensorScatter: update dtype Float16 must match past_cache dtype Float32"},
      {{F16, F16, I32}, "TensorScatter: write_indices must have Int64 dtype, got Int32"},
      {{F16, F16, I64}, "supported"},
      {{U8, U8}, "supported"},
  };
  for (const Case& c : cases) EXPECT_EQ(decide("TensorScatter", "", 24, empty_shapes(c.types.size()), c.types), c.text);
  // "ai.onnx" is the same domain spelled out: the kernel would refuse the
  // node just as well.
  EXPECT_EQ(decide("TensorScatter", "ai.onnx", 24, {}, {F32}), "TensorScatter requires 2 or 3 inputs, got 1");
}

TEST(ClaimPolicyTest, ScatterNDElementTypes) {
  struct Case {
    std::string domain;
    Types types;
    std::string text;
  };
  // Each refused row breaks one rule: the input count, the data type, the index type, or the match
  // between updates and data. Int8 against Uint8 shows that equal width is not enough for a match.
  const std::vector<Case> cases = {
      {"", {}, "supported"},
      {"", {F32, I64}, "ScatterND requires 3 inputs, got 2"},
      {"", {BOOL, I64, BOOL}, "ScatterND: data dtype Bool is not implemented by the CPU kernel"},
      {"", {F32, I32, F32}, "ScatterND: indices must have Int64 dtype, got Int32"},
      {"ai.onnx", {I8, I64, U8}, "ScatterND: updates dtype Uint8 must match data dtype Int8"},
      {"ai.onnx", {F64, I64, F64}, "supported"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide("ScatterND", c.domain, 18, empty_shapes(c.types.size()), c.types), c.text);
  }
}

// Bool data is claimed for replacement only: its kernel has nothing to
// reduce it with.
TEST(ClaimPolicyTest, ScatterElementsBoolReduction) {
  // This test calls the policy directly because decide() offers no way to set an attribute on the
  // node.
  static const tarnel_ep_api::OpRegistry registry = tarnel_test::stand_in_registry();
  struct Case {
    const char* reduction;  // null: no attribute
    Types types;
    std::string text;
  };
  const std::string refused = "ScatterElements: a reduction of Bool data is not implemented by the CPU kernel";
  // A missing attribute and "none" both mean plain replacement, which Bool allows. "add" with no
  // types passes too, because nothing then says that the data is Bool.
  const std::vector<Case> cases = {
      {nullptr, {BOOL, I64, BOOL}, "supported"}, {"none", {BOOL, I32, BOOL}, "supported"},
      {"add", {BOOL, I64, BOOL}, refused},       {"max", {BOOL, I64, BOOL}, refused},
      {"mul", {F16, I64, F16}, "supported"},     {"add", {}, "supported"},
  };
  for (const Case& c : cases) {
    // The node keeps three inputs in each row, even in the one whose type and shape lists are
    // empty.
    tarnel_ir::Node n = make_node("ScatterElements", "", 3, 1);
    // The attribute is added only when the row names one, so the first row exercises a node that
    // lacks it altogether.
    if (c.reduction) n.attributes.insert_or_assign("reduction", tarnel_ir::Attribute::String(c.reduction));
    const ClaimDecision d = tarnel_ep_cpu::cpu_claim_decision(registry, n, 18, empty_shapes(c.types.size()), c.types);
    EXPECT_EQ(d.is_supported() ? "supported" : *d.reason(), c.text) << (c.reduction ? c.reduction : "(none)");
  }
}

TEST(ClaimPolicyTest, QLinearMatMulElementTypes) {
  // The order is A, its scale and zero point, B, its scale and zero point, then the scale and zero
  // point of y. A is Uint8 and B is Int8 on purpose: the operands may differ in sign as long as
  // each zero point follows its own operand.
  const Types ok = {U8, F32, U8, I8, F32, I8, F32, U8};
  struct Case {
    std::string what;
    Types types;
    std::string text;
  };
  // Copies the accepted list and changes one position, so a refused row can be blamed on that
  // input alone.
  auto with = [&](size_t i, DataType t) {
    Types v = ok;
    v[i] = t;
    return v;
  };
  // Position 2 must follow A and position 5 must follow B, so Int8 at 2 and Uint8 at 5 are refused
  // although both are valid 8-bit types. The zero point of y has no input to follow and only needs
  // to be one of the two, which Undefined is not.
  const std::vector<Case> cases = {
      {"none", {}, "supported"},
      {"accepted", ok, "supported"},
      {"seven", Types(ok.begin(), ok.end() - 1), "QLinearMatMul requires 8 inputs, got 7"},
      {"A", with(0, I32), "QLinearMatMul: A must have Int8 or Uint8 dtype, got Int32"},
      {"B", with(3, F32), "QLinearMatMul: B must have Int8 or Uint8 dtype, got Float32"},
      {"y zero point", with(7, UNDEF), "QLinearMatMul: y_zero_point must have Int8 or Uint8 dtype, got Undefined"},
      {"a zero point", with(2, I8), "QLinearMatMul: a_zero_point dtype Int8 must match input dtype Uint8"},
      {"b zero point", with(5, U8), "QLinearMatMul: b_zero_point dtype Uint8 must match input dtype Int8"},
      {"b scale", with(4, F16), "QLinearMatMul: scale input 4 must be Float32, got Float16"},
      {"y scale", with(6, F64), "QLinearMatMul: scale input 6 must be Float32, got Float64"},
  };
  // With no shapes given, the shape rules stay out of the way and only types and input count are
  // judged.
  for (const Case& c : cases) EXPECT_EQ(decide("QLinearMatMul", "", 10, {}, c.types), c.text) << c.what;
}

// The types are fixed to an accepted set here, so a refusal can come only from the shapes.
TEST(ClaimPolicyTest, QLinearMatMulShapes) {
  const Types types = {U8, F32, U8, U8, F32, U8, F32, U8};
  const std::vector<Dim> scalar = {};
  // A, B and the scales and zero points around them.
  auto shapes = [&](std::vector<Dim> a, std::vector<Dim> b, std::vector<Dim> as = {}, std::vector<Dim> az = {},
                    std::vector<Dim> bs = {}, std::vector<Dim> bz = {}, std::vector<Dim> ys = {},
                    std::vector<Dim> yz = {}) { return Shapes{a, as, az, b, bs, bz, ys, yz}; };
  struct Case {
    std::string what;
    // An empty list means that no shapes are known and passes. Three entries are a wrong count,
    // even though eight types are given.
    Shapes shapes;
    // A pair of scale and zero point shapes must be equal before its form matters: [5] with [1]
    // for B is refused although each of them is accepted when both sides use it.
    std::string text;
  };
  // Claims need proof at claim time. Batches 2 and 7 clash, 1 against 7 broadcasts, and a symbol
  // passes against itself or 1 but not against 6. The inner extents, A's last and B's last but
  // one, must be the same number or symbol. For A of [3,4], scales may be [3], one per row, not
  // [4]; with a batch of 2 they need the full [2,3,1]. For B of [4,5], [5] is per column and
  // accepted, [4] is not. The pair of y must be a scalar or [1].
  const std::vector<Case> cases = {
      {"no shapes", {}, "supported"},
      {"three shapes", Shapes(3), "QLinearMatMul requires 8 input shapes, got 3"},
      {"batched A", shapes({S(2), S(3), S(4)}, {S(4), S(5)}), "supported"},
      {"rank-0 A", shapes({}, {S(4), S(5)}), "QLinearMatMul: operands must be at least 1-D"},
      {"vector B", shapes({S(3), S(4)}, {S(4)}), "supported"},
      {"batches differ", shapes({S(2), S(3), S(4)}, {S(7), S(4), S(5)}),
       "QLinearMatMul: batch dimensions are not provably broadcastable"},
      {"batch broadcasts from 1", shapes({S(1), S(3), S(4)}, {S(7), S(4), S(5)}), "supported"},
      {"same symbolic batch", shapes({Y(1), S(3), S(4)}, {Y(1), S(4), S(5)}), "supported"},
      {"other symbolic batch", shapes({Y(1), S(3), S(4)}, {Y(2), S(4), S(5)}),
       "QLinearMatMul: batch dimensions are not provably broadcastable"},
      {"symbolic against static", shapes({Y(1), S(3), S(4)}, {S(6), S(4), S(5)}),
       "QLinearMatMul: batch dimensions are not provably broadcastable"},
      {"symbolic against static 1", shapes({Y(1), S(3), S(4)}, {S(1), S(4), S(5)}), "supported"},
      {"symbolic inner against static", shapes({S(3), Y(0)}, {S(4), S(5)}),
       "QLinearMatMul: inner dimensions are not provably equal"},
      {"same symbolic inner", shapes({S(3), Y(0)}, {Y(0), S(5)}), "supported"},
      {"inner differs", shapes({S(3), S(4)}, {S(5), S(5)}), "QLinearMatMul: inner dimensions are not provably equal"},
      {"per-row A", shapes({S(3), S(4)}, {S(4), S(5)}, {S(3)}, {S(3)}), "supported"},
      {"batched per-row A", shapes({S(2), S(3), S(4)}, {S(4), S(5)}, {S(2), S(3), S(1)}, {S(2), S(3), S(1)}),
       "supported"},
      {"batched per-row A without its unit axis", shapes({S(2), S(3), S(4)}, {S(4), S(5)}, {S(2), S(3)}, {S(2), S(3)}),
       "QLinearMatMul: invalid a scale/zero-point shape"},
      {"batched per-column B", shapes({S(4)}, {Y(1), S(4), S(5)}, {}, {}, {Y(1), S(1), S(5)}, {Y(1), S(1), S(5)}),
       "supported"},
      {"a pair differs", shapes({S(3), S(4)}, {S(4), S(5)}, {S(3)}, {}),
       "QLinearMatMul: a_scale and a_zero_point shapes must match"},
      {"per-column A", shapes({S(3), S(4)}, {S(4), S(5)}, {S(4)}, {S(4)}),
       "QLinearMatMul: invalid a scale/zero-point shape"},
      {"per-column B", shapes({S(3), S(4)}, {S(4), S(5)}, {}, {}, {S(5)}, {S(5)}), "supported"},
      {"scalar 1 for B", shapes({S(3), S(4)}, {S(4), S(5)}, {}, {}, {S(1)}, {S(1)}), "supported"},
      {"per-row B", shapes({S(3), S(4)}, {S(4), S(5)}, {}, {}, {S(4)}, {S(4)}),
       "QLinearMatMul: invalid b scale/zero-point shape"},
      {"b pair differs", shapes({S(3), S(4)}, {S(4), S(5)}, {}, {}, {S(5)}, {S(1)}),
       "QLinearMatMul: b_scale and b_zero_point shapes must match"},
      {"y scalar [1]", shapes({S(3), S(4)}, {S(4), S(5)}, {}, {}, {}, {}, {S(1)}, {S(1)}), "supported"},
      {"y pair differs", shapes({S(3), S(4)}, {S(4), S(5)}, {}, {}, {}, {}, {S(1)}, {}),
       "QLinearMatMul: y_scale and y_zero_point shapes must match"},
      {"y per channel", shapes({S(3), S(4)}, {S(4), S(5)}, {}, {}, {}, {}, {S(2)}, {S(2)}),
       "QLinearMatMul: output scale and zero point must be scalar"},
  };
  // The long domain spelling is used here and the empty one in the type test, so both reach the
  // same check.
  for (const Case& c : cases) EXPECT_EQ(decide("QLinearMatMul", "ai.onnx", 10, c.shapes, types), c.text) << c.what;
}

TEST(ClaimPolicyTest, AcceptanceRecord) {
  static const tarnel_ep_api::OpRegistry registry = tarnel_test::stand_in_registry();
  // The middle entry belongs to the input whose type is Undefined. Its rank-0 shape alone would
  // look like a scalar, so it is the type that marks it as absent.
  const Shapes shapes = {{S(2), S(3)}, {}, {Y(0), S(4)}};
  const Types types = {F32, UNDEF, F16};
  ClaimDecision d =
      tarnel_ep_cpu::cpu_claim_decision(registry, make_node("Split", "", 3, 3), 18, shapes, types);
  ASSERT_TRUE(d.is_supported());
  // The record holds one default layout per output, three here, while the input layouts stay
  // unset.
  EXPECT_EQ(d.claim()->output_layouts, std::vector<tarnel_ir::TensorLayout>(3));
  EXPECT_FALSE(d.claim()->input_layouts.has_value());
  // 2*3 floats; the absent input counts as the maximum, saturating the total.
  EXPECT_EQ(d.claim()->structural_input_bytes, std::numeric_limits<uint64_t>::max());

  // The same op without an absent input, so the total is a finite number, and without outputs, so
  // the layout list is present but empty.
  ClaimDecision e = tarnel_ep_cpu::cpu_claim_decision(registry, make_node("Split", "", 2, 0), 18,
                                                      Shapes{{S(2), S(3)}, {Y(0), S(4)}}, Types{F32, F16});
  ASSERT_TRUE(e.is_supported());
  EXPECT_TRUE(e.claim()->output_layouts.empty());
  // 2*3 floats of 4 bytes make 24. In the second shape the symbol counts as 1, so 1*4 half floats
  // of 2 bytes make 8.
  EXPECT_EQ(e.claim()->structural_input_bytes, 24u + 8u);
}

// Forms the layout and scan kernels refuse at run time stay with the host.
TEST(ClaimPolicyTest, LayoutAndScanForms) {
  struct Case {
    std::string op;
    uint64_t opset;
    Shapes shapes;
    Types types;
    std::string text;
  };
  // One text covers both ways for k to be wrong, a shape of [1] instead of rank 0 and a type of
  // Int32 instead of Int64.
  const std::string trilu_k = "Trilu: k input must be a scalar Int64 tensor";
  // Dropout's ratio may be any of the floating types shown without matching the data, as F16
  // beside F32 passes. A typed training_mode input is refused whatever it may hold, since its
  // value is not part of the claim, while an Undefined one counts as absent. Slice is refused for
  // having a single input.
  const std::vector<Case> cases = {
      {"Slice", 1, {}, {F32}, "Slice with 1 input(s): the attribute form of opset 1 is not served"},
      {"Slice", 13, {}, {F32, I64, I64}, "supported"},
      {"Dropout", 13, {}, {F32}, "supported"},
      {"Dropout", 13, {}, {F32, F16}, "supported"},
      {"Dropout", 13, {}, {F32, I32}, "Dropout: ratio must have a floating-point dtype, got Int32"},
      {"Dropout", 13, {}, {F32, F32, BOOL},
       "Dropout: a training_mode input may ask for training dropout, which the CPU kernel refuses"},
      {"Dropout", 13, {}, {F32, UNDEF, UNDEF}, "supported"},
      {"Trilu", 14, {{S(2), S(2)}, {}}, {F32, I64}, "supported"},
      {"Trilu", 14, {{S(2), S(2)}, {S(1)}}, {F32, I64}, trilu_k},
      {"Trilu", 14, {{S(2), S(2)}, {}}, {F32, I32}, trilu_k},
      {"CumSum", 14, {}, {I32, I64}, "supported"},
      {"CumSum", 14, {}, {I8, I64}, "CumSum: x dtype Int8 is not implemented by the CPU kernel"},
      {"CumProd", 26, {}, {F32, F32}, "CumProd: axis must be Int64 or Int32, got Float32"},
      {"Tile", 13, {}, {U8, I64}, "supported"},
      {"Tile", 13, {}, {U8, U8}, "Tile: repeats must be Int64 or Int32, got Uint8"},
      {"BitShift", 11, {}, {U8, U8}, "supported"},
      {"BitShift", 11, {}, {I32, I32}, "BitShift: X dtype Int32 is not an unsigned integer type"},
  };
  for (const Case& c : cases) {
    // Rows without shapes get a rank-0 shape for each type. The Trilu rows spell theirs out
    // because the rank of k decides the answer.
    const Shapes shapes = c.shapes.empty() ? empty_shapes(c.types.size()) : c.shapes;
    EXPECT_EQ(decide(c.op, "", c.opset, shapes, c.types), c.text) << c.op;
  }
}

TEST(ClaimPolicyTest, ProviderAnswersThroughItsOwnTable) {
  tarnel_ep_cpu::CpuExecutionProvider ep(tarnel_test::stand_in_registry());
  const std::vector<tarnel_ir::TensorLayout> layouts(2);
  // Two rank-0 shapes, one per input, to go with the two types and the two default layouts.
  const Shapes shapes(2);
  EXPECT_EQ(*ep.supports_op(make_node("STFT", "", 2, 1), 17, shapes, Types{F64, I64}, layouts).reason(),
            "STFT signal must be float32, float16, or bfloat16 because this CPU kernel computes in f32, got Float64");
  EXPECT_TRUE(ep.supports_op(make_node("STFT", "", 2, 1), 17, shapes, Types{F32, I64}, layouts).is_supported());
}

// Forms the activation and normalization kernels refuse at run time, or whose
// factories refuse their attributes, stay with the host.
TEST(ClaimPolicyTest, NarrowedActivationAndNormalizationClaims) {
  static const tarnel_ep_api::OpRegistry registry = tarnel_ep_cpu::kernels::build_cpu_registry();
  struct Case {
    const char* op;
    const char* domain;
    Shapes shapes;
    Types types;
    std::vector<std::pair<std::string, tarnel_ir::Attribute>> attrs;
    std::string text;  // "supported" or the start of the refusal
    // Last and defaulted, so only the BatchNormalization row that asks for 3 outputs has to set
    // it.
    size_t outputs = 1;
  };
  using tarnel_ir::Attribute;
  // The skip input of SkipLayerNormalization must equal X exactly: [1,Y0,8] against [2,Y0,8] is
  // refused although it could broadcast. For Conv, 4 channels in 2 groups need a weight extent of
  // 2, which the first row has even with symbolic batch and height. With 4 groups the extent would
  // have to be 1, so a weight of [6,4,3,3] is refused. Rank 5 is refused before any question of
  // groups.
  const std::vector<Case> cases = {
      {"BiasGelu", "com.microsoft", Shapes(2), {F32, F32}, {}, "supported"},
      {"BiasGelu", "com.microsoft", Shapes(2), {F64, F64}, {}, "BiasGelu: unsupported dtype Float64"},
      {"FastGelu", "com.microsoft", Shapes(2), {F16, F32}, {}, "FastGelu: input and output dtypes must all match"},
      {"FastGelu", "com.microsoft", Shapes(1), {BF16}, {}, "supported"},
      {"QuickGelu", "com.microsoft", Shapes(1), {F64}, {}, "QuickGelu: unsupported dtype Float64"},
      {"SkipLayerNormalization", "com.microsoft", {{S(2), Y(0), S(8)}, {S(2), Y(0), S(8)}, {S(8)}, {}, {S(8)}},
       {F16, F16, F16, UNDEF, F16}, {}, "supported"},
      {"SkipLayerNormalization", "com.microsoft", {{S(2), Y(0), S(8)}, {S(1), Y(0), S(8)}, {S(8)}},
       {F32, F32, F32}, {}, "SkipLayerNormalization: skip must have the same shape as X"},
      {"SkipLayerNormalization", "com.microsoft", {{S(2), S(8)}, {S(2), S(8)}, {S(8)}}, {F64, F64, F64}, {},
       "SkipLayerNormalization: unsupported dtype Float64"},
      {"IsInf", "", Shapes(1), {F32}, {{"detect_negative", Attribute::Int(0)}}, "supported"},
      {"IsInf", "", Shapes(1), {F32}, {{"detect_positive", Attribute::Int(2)}},
       "kernel execution failed: IsInf: `detect_positive` must be 0 or 1, got 2"},
      {"BatchNormalization", "", Shapes(5), Types(5, F32), {}, "supported"},
      {"BatchNormalization", "", Shapes(5), Types(5, F32), {{"training_mode", Attribute::Int(1)}},
       "kernel execution failed: BatchNormalization: training_mode=1"},
      {"BatchNormalization", "", Shapes(5), Types(5, F32), {},
       "BatchNormalization: inference mode produces exactly 1 output, got 3", 3},
      {"GroupNormalization", "", Shapes(3), Types(3, F32), {}, "kernel execution failed: GroupNormalization: required"},
      {"GroupNormalization", "", Shapes(3), Types(3, F32), {{"num_groups", Attribute::Int(2)}}, "supported"},
      {"LpNormalization", "", Shapes(1), {F32}, {{"p", Attribute::Int(3)}}, "kernel execution failed: LpNormalization"},
      {"RMSNormalization", "", Shapes(2), Types(2, F32), {{"stash_type", Attribute::Int(0)}},
       "kernel execution failed: RMSNormalization: stash_type 0"},
      {"RMSNormalization", "", Shapes(2), Types(2, F32), {}, "supported"},
      {"Conv", "", {{Y(0), S(4), Y(1), S(9)}, {S(6), S(2), S(3), S(3)}}, Types(2, F32),
       {{"group", Attribute::Int(2)}}, "supported"},
      {"Conv", "", {{S(1), S(4), S(5), S(5), S(5)}, {S(6), S(4), S(3), S(3), S(3)}}, Types(2, F32), {},
       "kernel execution failed: Conv: requires matching rank-3 NCL or rank-4 NCHW tensors"},
      {"Conv", "", {{S(1), S(4), S(5), S(5)}, {S(6), S(4), S(3), S(3)}}, Types(2, F32),
       {{"group", Attribute::Int(4)}}, "kernel execution failed: Conv: incompatible channels/group"},
  };
  for (const Case& c : cases) {
    // An operator that this table does not serve at opset 23 is passed over, so its rows check
    // something only where it is registered.
    if (!registry.supports(c.op, c.domain, 23)) continue;
    tarnel_ir::Node n = make_node(c.op, c.domain, c.types.size(), c.outputs);
    // Rows with an empty attribute list leave the node bare, which tests the defaults:
    // GroupNormalization is refused without num_groups, RMSNormalization accepted without
    // stash_type.
    for (const auto& [k, v] : c.attrs) n.attributes.insert_or_assign(k, v);
    const ClaimDecision d = tarnel_ep_cpu::cpu_claim_decision(registry, n, 23, c.shapes, c.types);
    const std::string got = d.is_supported() ? "supported" : *d.reason();
    // Only as many characters as the row gives are compared, so a row can stop before the detail
    // of a message. A reason shorter than the expected text still fails.
    EXPECT_EQ(got.substr(0, c.text.size()), c.text) << c.op;
  }
}

// The private KV-cache operators reach their own checks through the policy
// (a node without attributes is refused by the attribute rules).
TEST(ClaimPolicyTest, KvCacheOperatorChecks) {
  struct Case {
    std::string op;
    Shapes shapes;
    Types types;
    std::string text;
  };
  // The cache and index shapes agree in their first two extents, 2 and 8. The cache's third extent
  // is symbolic, and the claim is still accepted.
  const std::vector<tarnel_ir::Dim> cache = {S(2), S(8), Y(0), S(64)}, idx = {S(2), S(8), S(1), S(16)};
  // SparseKvGather passes without attributes, so its two rows reach the type rules. The Float16
  // row is refused for its cache; the Int32 indices of the accepted row show that they need not be
  // Int64.
  const std::vector<Case> cases = {
      {"IndexShare", Shapes(6), Types(6, F32),
       "kernel execution failed: IndexShare: missing required integer attribute 'num_heads'"},
      {"DsaIndexSelect", Shapes(4), Types(4, F32),
       "kernel execution failed: DsaIndexSelect: missing required integer attribute 'top_k'"},
      {"SparseKvGather", {cache, idx}, {F32, I32}, "supported"},
      {"SparseKvGather", {cache, idx}, {F16, I64},
       "kernel execution failed: SparseKvGather: cache must have dtype Float32, got Float16"},
  };
  // These operators live in a domain of their own at version 1, so the lookup must find them there
  // before their checks can run.
  for (const Case& c : cases) EXPECT_EQ(decide(c.op, "pkg.vorq", 1, c.shapes, c.types), c.text) << c.op;
}

}  // namespace
