/*
 * Tests the fusion pattern matcher on tiny hand-built graphs, along with the readers that pull a
 * scalar or a reduction axis out of constants. A matcher test builds a graph, registers its
 * outputs and asks one named pattern for a match at a given start node. The order matters: a chain
 * whose last value is neither consumed nor a graph output is refused, so outputs have to be
 * registered before the match is tried. Nothing here applies a match; the tests stop at the
 * returned nodes, inputs and output.
 */
#include <gtest/gtest.h>

#include "ir/fault.h"
#include "optimizer/fusion.h"
#include "optimizer/graph_builder.h"

namespace {

using namespace tarnel_test;
using tarnel_optimizer::FusionKind;
using tarnel_optimizer::FusionPattern;

// The list is a function-local static, so the returned reference stays valid after the call. An
// unknown name throws, since there is no pattern to refer to.
const FusionPattern& pattern(const std::string& name) {
  static const std::vector<FusionPattern> all = tarnel_optimizer::default_fusion_patterns();
  for (const FusionPattern& p : all) {
    if (p.name == name) return p;
  }
  throw std::runtime_error("no pattern " + name);
}

TEST(FusionPatterns, DefaultListOrderAndKinds) {
  const auto all = tarnel_optimizer::default_fusion_patterns();
  std::vector<std::string> names, fused;
  for (const auto& p : all) names.push_back(p.name), fused.push_back(p.fused_op);
  // Compared as a sequence, so the order is fixed too. MatMul+Bias is the beginning of
  // MatMul+Bias+Relu and stands after it; tests that index the list, such as the one taking entry
  // 4, also depend on these positions.
  EXPECT_EQ(names, (std::vector<std::string>{"Attention", "MatMul+Bias+Relu", "LayerNorm", "Gelu", "MatMul+Bias"}));
  EXPECT_EQ(fused, (std::vector<std::string>{"FusedAttention", "FusedGemm", "LayerNormalization", "Gelu",
                                             "FusedMatMulBias"}));
  EXPECT_EQ(all[0].kind, FusionKind::Attention);
  EXPECT_EQ(all[2].ops.size(), 9u);
  // A pattern needs at least one operator, and the constructor itself enforces this by throwing.
  EXPECT_THROW(FusionPattern("empty", {}, "X"), tarnel_ir::Fault);
}

TEST(FusionPatterns, OperatorRuleTakesTheOnnxDomainOnly) {
  Node n("MatMul", {}, {});
  EXPECT_TRUE(FusionPattern::op_matches(n, "MatMul"));
  n.domain = "ai.onnx";
  EXPECT_TRUE(FusionPattern::op_matches(n, "MatMul"));
  n.domain = "com.microsoft";
  EXPECT_FALSE(FusionPattern::op_matches(n, "MatMul"));
  // With the domain reset, the refusal below can only come from the lower-case m: operator names
  // are compared case-sensitively.
  n.domain.clear();
  EXPECT_FALSE(FusionPattern::op_matches(n, "Matmul"));
}

// x[2,3] . W[3,4] + bias -> y
struct Chain {
  GraphBuilder b;
  ValueId x, mm, sum;
  NodeId matmul, add;
  // Only the declared shapes vary: product is used for both the MatMul result and the sum, while x
  // and W stay 2x3 and 3x4. No output is registered here, so each test decides which values leave
  // the chain.
  explicit Chain(Shape bias_shape = dims_of({4}), Shape product = dims_of({2, 4})) {
    x = b.input("x", {2, 3});
    ValueId w = b.f32({3, 4}, std::vector<float>(12, 0.5f));
    mm = b.shaped(product);
    matmul = b.node("MatMul", {x, w}, {mm});
    ValueId bias = b.input_shaped("bias", std::move(bias_shape));
    sum = b.shaped(product);
    add = b.node("Add", {mm, bias}, {sum});
  }
};

TEST(ChainMatcher, MatchesAContainedChain) {
  Chain c;
  c.b.output(c.sum);
  auto m = pattern("MatMul+Bias").try_match_at(c.b.g, c.matmul);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->nodes, (std::vector<NodeId>{c.matmul, c.add}));
  // The inputs are those of the whole group: x, W and the bias. The product is made and read
  // inside the group, so it is not counted.
  EXPECT_EQ(m->inputs.size(), 3u);
  EXPECT_EQ(m->output, c.sum);
  // No Relu reads the sum, so the longer pattern finds nothing at the same node where the shorter
  // one matches.
  EXPECT_FALSE(pattern("MatMul+Bias+Relu").try_match_at(c.b.g, c.matmul));
  // No node has id 99. A stale or foreign id has to give an empty result, for the chain pattern
  // and for Attention alike.
  EXPECT_FALSE(pattern("MatMul+Bias").try_match_at(c.b.g, NodeId(99)));
  EXPECT_FALSE(pattern("Attention").try_match_at(c.b.g, NodeId(99)));
}

TEST(ChainMatcher, InteriorValuesMustStayInside) {
  {
    Chain c;  // the product is also a graph output
    c.b.output(c.sum);
    c.b.output(c.mm);
    EXPECT_FALSE(pattern("MatMul+Bias").try_match_at(c.b.g, c.matmul));
  }
  {
    Chain c;  // a second Add reads the product: the first Add is taken, containment fails
    c.b.output(c.sum);
    c.b.output(c.b.op("Add", {c.mm, c.x}, dims_of({2, 4})));
    EXPECT_FALSE(pattern("MatMul+Bias").try_match_at(c.b.g, c.matmul));
  }
  {
    Chain c;  // the final value goes nowhere
    EXPECT_FALSE(pattern("MatMul+Bias").try_match_at(c.b.g, c.matmul));
  }
  {
    // The MatMul's input is the bias too: the fused node would lose an input.
    GraphBuilder b;
    ValueId x = b.input("x", {4, 4});
    ValueId mm = b.op("MatMul", {x, b.f32({4, 4}, std::vector<float>(16, 1.0f))}, dims_of({4, 4}));
    b.output(b.op("Add", {mm, x}, dims_of({4, 4})));
    // Id 0 is the MatMul, the first node inserted; the constant and the input add no nodes.
    EXPECT_FALSE(pattern("MatMul+Bias").try_match_at(b.g, NodeId(0)));
  }
  {
    Chain c;  // an Add of the product with itself has no bias
    ValueId twice = c.b.op("Add", {c.mm, c.mm}, dims_of({2, 4}));
    // Without the original Add, the self-Add is the product's only reader, so the refusal comes
    // from the missing bias and not from a second consumer.
    c.b.g.remove_node(c.add);
    c.b.output(twice);
    EXPECT_FALSE(pattern("MatMul+Bias").try_match_at(c.b.g, c.matmul));
  }
}

TEST(ChainMatcher, BiasMustBroadcastOverTheProductWithoutWideningIt) {
  const tarnel_ir::SymbolId batch(0), other(1);
  const Shape product{Dim::Symbolic(batch), Dim::Static(3), Dim::Static(4)};
  struct Case {
    Shape bias;
    // True when broadcasting the bias against [batch, 3, 4] gives back exactly that shape. {3, 4}
    // lines up with the last two dims and rank 0 fits anything, but {2, 4} puts 2 against 3. In
    // the batch position only the same symbol counts as equal; another symbol or a static 2 is
    // refused. {1, 1, 3, 4} would raise the result to rank 4.
    bool fusable;
  } cases[] = {
      {dims_of({4}), true},
      {dims_of({1, 4}), true},
      {dims_of({3, 4}), true},
      {dims_of({}), true},
      {dims_of({2, 4}), false},
      {{Dim::Symbolic(batch), Dim::Static(3), Dim::Static(4)}, true},
      {{Dim::Symbolic(other), Dim::Static(3), Dim::Static(4)}, false},
      {{Dim::Static(2), Dim::Static(3), Dim::Static(4)}, false},
      {dims_of({1, 1, 3, 4}), false},
  };
  for (const Case& k : cases) {
    Chain c(k.bias, product);
    c.b.output(c.sum);
    EXPECT_EQ(pattern("MatMul+Bias").try_match_at(c.b.g, c.matmul).has_value(), k.fusable)
        << tarnel_ir::shape_text(k.bias);
  }
}

TEST(Readers, ScalarConstantsAreInlineFloat32Only) {
  GraphBuilder b;
  ValueId one_by_one = b.f32({1, 1}, {2.5f});
  ValueId pair = b.f32({2}, {3.0f, 4.0f});
  ValueId half = b.constant(DataType::Float16, {}, {0x00, 0x3c});
  ValueId from_node = b.op("Constant", {}, dims_of({}));
  ValueId mapped = b.value({});
  b.g.set_initializer(mapped, tarnel_ir::WeightRef::Mapped{"w.bin", {}, 0, 4, DataType::Float32});

  EXPECT_EQ(tarnel_optimizer::read_scalar_const_f32(b.g, one_by_one), 2.5f);
  // The const reader insists on a single element, whatever the rank, so [1, 1] passes and [2] does
  // not. The other reader takes the first element, 3.0, from the same pair.
  EXPECT_EQ(tarnel_optimizer::read_scalar_const_f32(b.g, pair), std::nullopt);
  EXPECT_EQ(tarnel_optimizer::read_scalar_f32(b.g, pair), 3.0f);
  // Three ways to fail: an element type other than Float32, a value produced by a Constant node
  // instead of an initializer, and a weight that is mapped, not inline.
  for (ValueId v : {half, from_node, mapped}) EXPECT_EQ(tarnel_optimizer::read_scalar_f32(b.g, v), std::nullopt);
}

TEST(Readers, ReduceMeanSingleAxisFromEachSource) {
  GraphBuilder b;
  ValueId x = b.input("x", {2, 3});
  auto mean = [&](std::vector<std::optional<ValueId>> in, std::vector<std::pair<std::string, Attribute>> attrs) {
    b.op("ReduceMean", std::move(in), dims_of({2, 1}), std::move(attrs));
    // op() returns the output value, not the node, so the id is taken from the last slot. This
    // holds because the node has just been inserted and this test removes none.
    return NodeId(static_cast<uint32_t>(b.g.nodes.slot_count() - 1));
  };
  tarnel_ir::TensorData axes_tensor;
  axes_tensor.data_type = DataType::Int64;
  axes_tensor.dims = {1};
  axes_tensor.raw_data = le_bytes(std::vector<int64_t>{1});
  ValueId from_tensor = b.op("Constant", {}, dims_of({1}), {{"value", Attribute::Tensor(axes_tensor)}}, "",
                             DataType::Int64);
  ValueId from_ints = b.op("Constant", {}, dims_of({1}), {{"value_ints", Attribute::Ints({-1})}}, "",
                           DataType::Int64);
  struct Case {
    NodeId node;
    // The axis comes back as written: -1 stays -1 and is not turned into 1 for the rank 2 input.
    // There is no answer when keepdims is 0, when two axes are listed or when none are given.
    std::optional<int64_t> axis;
  } cases[] = {
      {mean({x}, {{"axes", Attribute::Ints({-1})}}), -1},
      {mean({x}, {{"axes", Attribute::Ints({-1})}, {"keepdims", Attribute::Int(0)}}), std::nullopt},
      {mean({x}, {{"axes", Attribute::Ints({0, 1})}}), std::nullopt},
      {mean({x, b.i64({1}, {1})}, {}), 1},
      {mean({x, b.i64({2}, {0, 1})}, {}), std::nullopt},
      {mean({x, from_tensor}, {}), 1},
      {mean({x, from_ints}, {}), -1},
      {mean({x}, {}), std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(tarnel_optimizer::reduce_single_axis(b.g, cases[i].node), cases[i].axis) << "case " << i;
  }
}

}  // namespace
