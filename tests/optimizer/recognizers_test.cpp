/*
 * Checks the fusion recognizers against small operator graphs whose right answers are known while
 * they are built. A test fills in a form struct, lets LayerNormGraph, AttentionGraph or GeluGraph
 * build the graph from it, and hands a recognizer the node id that the graph recorded. The match
 * is compared with the value ids kept beside it, and for layer normalization and attention its
 * node list goes on to a spec function. Refusals come from knobs turned away from their defaults.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "optimizer/fusion.h"
#include "optimizer/subgraphs.h"

namespace {

using namespace tarnel_test;
using tarnel_optimizer::FusionPattern;

TEST(LayerNormRecognizer, OneOrTwoSubs) {
  LayerNormGraph one;
  auto m = tarnel_optimizer::try_match_layernorm(one.b.g, one.anchor);
  ASSERT_TRUE(m);
  // ReduceMean, Sub, Pow, ReduceMean, Add, Sqrt, Div, Mul and Add make nine; the constants do not
  // count.
  EXPECT_EQ(m->nodes.size(), 9u);
  EXPECT_EQ(m->output, one.y);
  auto spec = FusionPattern::layernorm_spec(one.b.g, m->nodes);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->inputs.front(), one.x);
  EXPECT_EQ(*spec->attributes.at("axis").as_int(), -1);
  EXPECT_EQ(*spec->attributes.at("epsilon").as_float(), 1e-5f);

  LayerNormGraph two({.two_subs = true});
  m = tarnel_optimizer::try_match_layernorm(two.b.g, two.anchor);
  ASSERT_TRUE(m);
  // With two_subs the Div reads its own copy of x - mean, so a second Sub joins the nine and must
  // stand last in the list.
  ASSERT_EQ(m->nodes.size(), 10u);
  EXPECT_EQ(two.b.g.node(m->nodes.back()).op_type, "Sub");

  // x is [2, 8], so axis 1 is the same axis as -1.
  LayerNormGraph last_axis({.axis = 1});
  EXPECT_TRUE(tarnel_optimizer::try_match_layernorm(last_axis.b.g, last_axis.anchor));
}

// Forms that compute something else than LayerNormalization over the last axis.
TEST(LayerNormRecognizer, RefusesFormsThatComputeSomethingElse) {
  struct Case {
    const char* what;
    LayerNormForm form;
  } cases[] = {
      {"cube instead of square", {.exponent = 3.0f}},
      {"mean over the first axis", {.axis = 0}},
      {"Sub(mean, x)", {.sub_swapped = true}},
      {"Div(sqrt, x - mean)", {.div_swapped = true}},
      {"epsilon of two elements", {.eps_dims = {2}}},
      {"gamma of the whole shape", {.gamma_dims = {2, 8}}},
      {"mean of another tensor", {.mean_of_other = true}},
  };
  for (const Case& c : cases) {
    LayerNormGraph g(c.form);
    EXPECT_FALSE(tarnel_optimizer::try_match_layernorm(g.b.g, g.anchor)) << c.what;
  }
}

TEST(LayerNormRecognizer, SpecExaminesTheSqrt) {
  LayerNormGraph g;
  auto m = tarnel_optimizer::try_match_layernorm(g.b.g, g.anchor);
  ASSERT_TRUE(m);
  // The changed list still has nine entries, so its length alone cannot give the swap away.
  std::vector<NodeId> nodes = m->nodes;
  // Any other node in the Sqrt's position: the match is no longer a layer norm.
  nodes[5] = nodes[4];
  EXPECT_FALSE(FusionPattern::layernorm_spec(g.b.g, nodes));
}

TEST(LayerNormRecognizer, InteriorReadOutsideBlocksTheMatch) {
  LayerNormGraph g;
  // The graph struct records only the anchor, so its single Sqrt is found by operator name.
  const NodeId sqrt = [&] {
    for (auto e : g.b.g.nodes) {
      if (e.item.op_type == "Sqrt") return e.id;
    }
    return NodeId(0);
  }();
  // A graph output has to survive, but fusing would remove the Sqrt that produces it.
  g.b.output(g.b.g.node(sqrt).outputs[0]);
  EXPECT_FALSE(tarnel_optimizer::try_match_layernorm(g.b.g, g.anchor));
}

TEST(AttentionRecognizer, ScaleFormsMasksAndKeyTranspose) {
  struct Case {
    AttentionForm form;
    float scale;
    bool has_mask;
    // True when the match leaves the key's Transpose out: the permutation does not swap just the
    // last two axes, its result has a second reader, or there is no Transpose at all.
    bool k_transposed;
  } cases[] = {
      {{}, 0.125f, false, false},
      {{.scale_op = "Mul", .constant = 0.125f}, 0.125f, false, false},
      {{.scale_op = "MulLeft", .constant = 0.125f}, 0.125f, false, false},
      {{.mask = 1}, 0.125f, true, false},
      {{.mask = 2}, 0.125f, true, false},
      {{.perm = {0, 2, 1, 3}}, 0.125f, false, true},
      {{.key_read_twice = true}, 0.125f, false, true},
      {{.perm = {}}, 0.125f, false, true},
      {{.softmax_axis = 3}, 0.125f, false, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    AttentionGraph g(c.form);
    auto parts = FusionPattern::try_parse_attention(g.b.g, g.softmax);
    ASSERT_TRUE(parts) << "case " << i;
    // Exact comparison works because dividing by 8 and multiplying by 0.125 both give 0.125, which
    // a float holds exactly.
    EXPECT_EQ(parts->scale, c.scale) << "case " << i;
    EXPECT_EQ(parts->has_mask, c.has_mask) << "case " << i;
    EXPECT_EQ(parts->k_transposed, c.k_transposed) << "case " << i;
    EXPECT_EQ(parts->q, g.q);
    EXPECT_EQ(parts->v, g.v);
    EXPECT_EQ(parts->output, g.y);
    if (!c.k_transposed) {
      EXPECT_EQ(parts->k, g.k) << "case " << i;
    }
    // MatMul, scaling, Softmax and MatMul are the four; a mask adds its Add, and an absorbed
    // Transpose adds itself. The default form therefore gives 5, and a masked one 6.
    EXPECT_EQ(parts->nodes.size(), 4u + (c.has_mask ? 1 : 0) + (c.k_transposed ? 0 : 1)) << "case " << i;
    auto spec = FusionPattern::attention_spec(g.b.g, parts->nodes);
    ASSERT_TRUE(spec);
    EXPECT_EQ(*spec->attributes.at("k_transposed").as_int(), c.k_transposed ? 1 : 0);
  }
}

TEST(AttentionRecognizer, RefusedForms) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    AttentionForm form;
  } cases[] = {
      {"softmax over axis 1", {.softmax_axis = 1}},
      {"softmax without axis", {.softmax_axis = std::nullopt}},
      {"division by zero", {.constant = 0.0f}},
      {"NaN divisor", {.constant = nan}},
      {"NaN factor", {.scale_op = "Mul", .constant = nan}},
      {"infinite factor", {.scale_op = "Mul", .constant = std::numeric_limits<float>::infinity()}},
  };
  for (const Case& c : cases) {
    AttentionGraph g(c.form);
    EXPECT_FALSE(FusionPattern::try_parse_attention(g.b.g, g.softmax)) << c.what;
  }
  // Mul of two constants is no scaled product.
  GraphBuilder b;
  // The check below takes this Mul to be node 0, so no other node may be built before it.
  ValueId prod = b.op("Mul", {b.scalar(2.0f), b.scalar(3.0f)}, dims_of({}));
  (void)prod;
  EXPECT_FALSE(FusionPattern::parse_scale(b.g, NodeId(0)));
}

TEST(GeluRecognizer, AcceptedAndRefusedForms) {
  struct Case {
    const char* what;
    GeluForm form;
    bool recognised;
  } cases[] = {
      {"Div by sqrt 2, Mul by 0.5", {}, true},
      {"Mul by 1/sqrt 2", {.erf_input = "Mul"}, true},
      {"half as Div by 2", {.halving = "Div"}, true},
      {"one within tolerance", {.one = 1.0000005f}, true},
      {"one outside tolerance", {.one = 1.000002f}, false},
      {"half applied last", {.half_outside = true}, false},
  };
  for (const Case& c : cases) {
    GeluGraph g(c.form);
    auto parts = FusionPattern::try_parse_gelu(g.b.g, g.erf);
    EXPECT_EQ(parts.has_value(), c.recognised) << c.what;
    if (parts) {
      EXPECT_EQ(parts->x, g.x);
      EXPECT_EQ(parts->output, g.y);
      // Div or Mul, Erf, Add, halving and the final Mul. The refused half_outside form also has
      // five nodes, so only their wiring sets it apart.
      EXPECT_EQ(parts->nodes.size(), 5u);
    }
  }
}

}  // namespace
