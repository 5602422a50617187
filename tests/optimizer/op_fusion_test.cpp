/*
 * Runs the fusion pass on small graphs and checks that it changes the nodes but not the results.
 * The numeric tests execute a graph on the kernels, fuse it in place, check the postconditions,
 * execute it again on the same inputs and compare within a tolerance. The remaining tests look at
 * the fused node's inputs and attributes, or check that a graph without a usable match keeps its
 * nodes.
 */
#include <gtest/gtest.h>

#include "ep_cpu/graph_runner.h"
#include "optimizer/op_fusion.h"
#include "optimizer/subgraphs.h"

namespace {

using namespace tarnel_test;
using tarnel_optimizer::OpFusion;
using tarnel_optimizer::PassContext;

HostTensor ramp(std::vector<uint64_t> dims, float step, float start = -1.0f) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  std::vector<float> v(n);
  // Values climb for 17 elements and then restart, while the small drift keeps the cycles from
  // repeating. With step 0.3 and start -1, element 1 is -1 + 0.3 - 0.03 = -0.73, and element 17 is
  // -1 - 0.51 = -1.51 instead of -1 again.
  for (uint64_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i % 17) - 0.03f * static_cast<float>(i);
  return HostTensor::of<float>(std::move(dims), v);
}

// Runs the graph on the kernels, fuses, checks the fused graph, runs again.
void expect_fusion_keeps_outputs(Graph& g, const std::vector<HostTensor>& inputs, float tol) {
  // This has to run first, because the pass rewrites g itself and the unfused graph is then gone.
  auto before = run_graph(g, inputs);
  // A failed ASSERT leaves only this helper; the calling test carries on with its own checks.
  ASSERT_TRUE(before) << before.error();
  ASSERT_TRUE(OpFusion().run(g, PassContext{}));
  ASSERT_TRUE(OpFusion().postconditions(g));
  auto after = run_graph(g, inputs);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(compare_f32(*before, *after, tol), "");
}

struct Dense {
  GraphBuilder b;
  ValueId x;
  explicit Dense(bool relu, int chains = 1) {
    x = b.input("x", {2, 3});
    for (int c = 0; c < chains; ++c) {
      ValueId w = b.f32({3, 4}, {0.5f, -1, 2, 0.25f, 1, 1, -0.5f, 3, -2, 0.75f, 1.5f, -1});
      ValueId mm = b.op("MatMul", {x, w}, dims_of({2, 4}));
      // The bias is the first operand here, so the matcher must accept it on either side of the
      // Add. Its -4 pushes the fourth column below zero, which gives Relu something to clip: for
      // the ramp input the first row has about -1.98 - 4 = -5.98 there.
      ValueId sum = b.op("Add", {b.f32({4}, {0.1f, -0.2f, 0.3f, -4.0f}), mm}, dims_of({2, 4}));
      b.output(relu ? b.op("Relu", {sum}, dims_of({2, 4})) : sum);
    }
  }
};

TEST(OpFusion, ChainsBecomeFusedGemmOrFusedMatMulBias) {
  Dense two(true, 2);
  // Copied before the pass runs, so that the comparison below is against the original ids.
  const auto outputs = two.b.g.outputs;
  expect_fusion_keeps_outputs(two.b.g, {ramp({2, 3}, 0.3f)}, 1e-5f);
  EXPECT_EQ(op_types(two.b.g), (std::vector<std::string>{"FusedGemm", "FusedGemm"}));
  // The group's output keeps its id: the graph outputs need no rewiring.
  EXPECT_EQ(two.b.g.outputs, outputs);
  for (auto e : two.b.g.nodes) {
    EXPECT_EQ(e.item.domain, "com.microsoft");
    EXPECT_EQ(e.item.inputs.size(), 3u);
  }
  EXPECT_EQ(two.b.g.opset_imports.at("com.microsoft"), 1u);

  Dense plain(false);
  // An import that is already present keeps its version: 3 survives here, while the graph above,
  // which had none, received 1.
  plain.b.g.opset_imports.emplace("com.microsoft", 3);
  expect_fusion_keeps_outputs(plain.b.g, {ramp({2, 3}, 0.3f)}, 1e-5f);
  EXPECT_EQ(op_types(plain.b.g), std::vector<std::string>{"FusedMatMulBias"});
  EXPECT_EQ(plain.b.g.opset_imports.at("com.microsoft"), 3u);
}

TEST(OpFusion, LayerNormAndGeluRunAsTheirFusedKernels) {
  LayerNormGraph ln;
  expect_fusion_keeps_outputs(ln.b.g, {ramp({2, 8}, 0.4f), ramp({2, 8}, 0.1f)}, 1e-5f);
  EXPECT_EQ(op_types(ln.b.g), std::vector<std::string>{"LayerNormalization"});

  LayerNormGraph ln2({.two_subs = true});
  expect_fusion_keeps_outputs(ln2.b.g, {ramp({2, 8}, 0.4f), ramp({2, 8}, 0.1f)}, 1e-5f);
  EXPECT_EQ(op_types(ln2.b.g), std::vector<std::string>{"LayerNormalization"});

  GeluGraph gelu({.erf_input = "Mul", .halving = "Div"});
  expect_fusion_keeps_outputs(gelu.b.g, {ramp({2, 8}, 0.5f, -3.0f)}, 1e-5f);
  EXPECT_EQ(op_types(gelu.b.g), std::vector<std::string>{"Gelu"});
}

TEST(OpFusion, AttentionIsFusedBeforeTheChainPatterns) {
  AttentionGraph g({.mask = 2});
  ASSERT_TRUE(OpFusion().run(g.b.g, PassContext{}));
  // This must be an ASSERT, because the next line dereferences begin() and needs a live node.
  ASSERT_EQ(op_types(g.b.g), std::vector<std::string>{"FusedAttention"});
  const Node& n = g.b.g.nodes.begin().operator*().item;
  EXPECT_EQ(n.inputs, (std::vector<std::optional<ValueId>>{g.q, g.k, g.v, g.mask}));
  EXPECT_EQ(*n.attr("scale")->as_float(), 0.125f);
  EXPECT_EQ(*n.attr("k_transposed")->as_int(), 0);
  EXPECT_EQ(n.outputs, std::vector<ValueId>{g.y});
  EXPECT_TRUE(OpFusion().postconditions(g.b.g));
}

TEST(OpFusion, NoMatchLeavesTheGraphAsItWas) {
  LayerNormGraph g({.exponent = 3.0f});
  const auto ops = op_types(g.b.g);
  // The value count is compared as well, so a failed attempt must not leave stray values behind.
  // Finding no match is still a successful run.
  const size_t values = g.b.g.value_count();
  ASSERT_TRUE(OpFusion().run(g.b.g, PassContext{}));
  EXPECT_EQ(op_types(g.b.g), ops);
  EXPECT_EQ(g.b.g.value_count(), values);
}

TEST(OpFusion, AMatchThatNoLongerFitsIsRefusedBeforeAnyRemoval) {
  Dense d(false);
  // Entry 4 is MatMul+Bias. It is copied, since the list it comes from is a temporary.
  const auto p = tarnel_optimizer::default_fusion_patterns()[4];
  auto match = p.try_match_at(d.b.g, NodeId(0));
  ASSERT_TRUE(match);
  // The output loses its only outside role after matching.
  d.b.g.set_outputs({});
  const auto ops = op_types(d.b.g);
  // The match is a snapshot of ids taken before the outputs changed, so applying it has to check
  // it against the graph again. The refusal must come before the first node is removed, or the
  // caller would be left with half a chain.
  auto r = tarnel_optimizer::apply_fusion_returning_id(p, d.b.g, *match);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().get_if<tarnel_optimizer::PassError::PatternFailed>()->pattern, "MatMul+Bias");
  EXPECT_EQ(op_types(d.b.g), ops);
}

}  // namespace
