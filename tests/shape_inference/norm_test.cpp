// Normalizations, reductions and GroupQueryAttention, and the family's registration.
#include "shape_inference/handlers/norm.h"

#include <gtest/gtest.h>

#include "rule_fixture.h"
#include "shape_inference/registry.h"

namespace tarnel_shape_inference::handlers::norm {
namespace {

using namespace tarnel_shape_inference::test;

TEST(NormRulesTest, LayerNormalization) {
  // A lambda hands each row a new builder, so an attribute set in one row cannot reach the next.
  auto n = [] { return NodeBuilder("LayerNormalization", 3, 3); };
  // The second and third outputs keep the dimensions before the axis and set the rest to 1, so
  // axis 1 on [2, 5, 8] gives [2, 1, 1]. An axis outside the rank is clamped and not rejected: 7
  // acts as 2, and -9 acts as 0, which leaves only ones.
  run_table(layer_norm, {
      {"default axis", n(), {f32({2, 5, 8})}, "Float32[2, 5, 8] | Float32[2, 5, 1] | Float32[2, 5, 1]"},
      {"axis 1", n().attr("axis", 1), {f32({2, 5, 8})}, "Float32[2, 5, 8] | Float32[2, 1, 1] | Float32[2, 1, 1]"},
      {"axis 7 clamps", n().attr("axis", 7), {f32({2, 5, 8})}, "Float32[2, 5, 8] | Float32[2, 5, 1] | Float32[2, 5, 1]"},
      {"axis -9 clamps", n().attr("axis", -9), {f32({2, 5, 8})}, "Float32[2, 5, 8] | Float32[1, 1, 1] | Float32[1, 1, 1]"},
      {"rank 0", n(), {f32({})}, "Float32[] | Float32[] | Float32[]"},
      {"one output", NodeBuilder("LayerNormalization", 3), {f32({2, 5, 8})}, "Float32[2, 5, 8]"},
      {"unknown", n(), {unknown()}, "- | - | -"},
  });
  // The fourth output has the full input shape again, unlike the two reduced ones before it.
  run_table(skip_layer_norm, {
      {"four outputs", NodeBuilder("SkipLayerNormalization", 3, 4), {f32({2, 5, 8})},
       "Float32[2, 5, 8] | Float32[2, 5, 1] | Float32[2, 5, 1] | Float32[2, 5, 8]"},
  });
  // The element type comes from the scale: a Float16 input with a Float32 scale gives Float32. An
  // untyped scale therefore leaves the output empty even though the shape is known.
  run_table(rms_norm, {
      {"scale type", NodeBuilder("RMSNormalization", 2), {typed(DataType::Float16, {4, 16}), f32({16})}, "Float32[4, 16]"},
      {"untyped scale", NodeBuilder("RMSNormalization", 2), {typed(DataType::Float16, {4, 16}), unknown()}, "-"},
  });
  run_table(softmax, {{"no type", NodeBuilder("Softmax"), {unknown()}, "-"},
                      {"copies", NodeBuilder("Softmax"), {f32({2, 3})}, "Float32[2, 3]"}});
}

TEST(NormRulesTest, Reduce) {
  auto n = [] { return NodeBuilder("ReduceSum", 2); };
  // Axes -1 and 2 name the same dimension at rank 3, so it is removed once and [2, 3] remains. An
  // empty axes list reduces everything unless noop_with_empty_axes is set. Axes whose values are
  // unknown give no result at all, and the attribute takes precedence over the input when both are
  // present.
  run_table(reduce, {
      {"axes input", n(), {f32({2, 3, 4}), values({1})}, "Float32[2, 1, 4]"},
      {"keepdims 0", n().attr("keepdims", 0), {f32({2, 3, 4}), values({1})}, "Float32[2, 4]"},
      {"same axis twice", n().attr("keepdims", 0), {f32({2, 3, 4}), values({-1, 2})}, "Float32[2, 3]"},
      {"empty axes, noop", n().attr("noop_with_empty_axes", 1), {f32({2, 3, 4}), values({})}, "Float32[2, 3, 4]"},
      {"empty axes", n(), {f32({2, 3, 4}), values({})}, "Float32[1, 1, 1]"},
      {"no axes input, noop", NodeBuilder("ReduceSum").attr("noop_with_empty_axes", 1), {f32({2, 3, 4})},
       "Float32[2, 3, 4]"},
      {"axes unknown", NodeBuilder("ReduceMax", 2), {f32({2, 3, 4}), typed(DataType::Int64, {1})}, "-"},
      {"attribute clamps", NodeBuilder("ReduceMean").attr("axes", {5}), {f32({2, 3, 4})}, "Float32[2, 3, 1]"},
      {"attribute wins", NodeBuilder("ReduceMean", 2).attr("axes", {0}), {f32({2, 3, 4}), values({1})}, "Float32[1, 3, 4]"},
      {"rank 0", NodeBuilder("ReduceMean").attr("axes", {0}), {f32({})}, "Float32[]"},
  });
}

TEST(NormRulesTest, GroupQueryAttention) {
  auto n = [](size_t inputs) {
    return NodeBuilder("GroupQueryAttention", inputs, 3).domain("com.microsoft").attr("num_heads", 32).attr("kv_num_heads", 8);
  };
  // Index 0 is the query, 1 the key, 3 the past key and 6 the total sequence length. Key width
  // 1024 over 8 heads gives the same head size, 128, as the past key.
  std::vector<NodeIo> past(7, unknown());
  past[0] = f32({1, 3, 4096});
  past[1] = f32({1, 3, 1024});
  past[3] = f32({1, 8, 100, 128});
  auto with_total = [&](int64_t total) {
    // The copy leaves the shared list without a total, which the "no total" row depends on.
    auto in = past;
    in[6] = scalar(total, DataType::Int32);
    return in;
  };
  // A packed width covers 32 query heads plus 8 key and 8 value heads, 48 in total, so 6144 / 48 =
  // 128 and the output width is 32 * 128 = 4096. Since 6100 is not a multiple of 48, the sizes
  // derived from it print as "!". The present length is the larger of total and past: 103 over
  // 100, but 100 over 50.
  run_table(group_query_attention, {
      {"packed", n(1), {f32({1, 3, 6144})}, "Float32[1, 3, 4096] | Float32[1, 8, ?, 128] | Float32[1, 8, ?, 128]"},
      {"packed inexact", n(1), {f32({1, 3, 6100})}, "Float32[1, 3, !] | Float32[1, 8, ?, !] | Float32[1, 8, ?, !]"},
      {"total above past", n(7), with_total(103), "Float32[1, 3, 4096] | Float32[1, 8, 103, 128] | Float32[1, 8, 103, 128]"},
      {"past above total", n(7), with_total(50), "Float32[1, 3, 4096] | Float32[1, 8, 100, 128] | Float32[1, 8, 100, 128]"},
      {"no total", n(7), past, "Float32[1, 3, 4096] | Float32[1, 8, ?, 128] | Float32[1, 8, ?, 128]"},
      {"zero heads", NodeBuilder("GroupQueryAttention").attr("num_heads", 0).attr("kv_num_heads", 8), {f32({1, 3, 6144})}, "-"},
      {"rank 2 query", n(1), {f32({3, 6144})}, "- | - | -"},
      {"key untyped", n(2), {f32({1, 3, 4096}), unknown()}, "- | - | -"},
  });
}

TEST(NormRulesTest, RegistrationFindsEveryRow) {
  InferenceRegistry reg;
  register_handlers(reg);
  EXPECT_EQ(reg.entry_count(), 27u);
  // Only the first seven characters are compared, because the listed ops do not share one output
  // shape. The check is that each name reaches a rule that yields a Float32 tensor.
  for (const char* op : {"LRN", "MeanVarianceNormalization", "InstanceNormalization", "ReduceLogSumExp", "LogSoftmax"})
    EXPECT_EQ(run_registered(reg, NodeBuilder(op), {f32({2, 3})}, 21).substr(0, 7), "Float32") << op;
  EXPECT_TRUE(reg.get("com.microsoft", "SkipSimplifiedLayerNormalization", 1).has_value());
  EXPECT_TRUE(reg.get("com.microsoft", "GroupQueryAttention", 1).has_value());
  EXPECT_FALSE(reg.get("", "RMSNormalization", 22).has_value());
  // The full table does hold this key, but under custom_ops, so this family on its own must not
  // provide it.
  EXPECT_FALSE(reg.get("com.microsoft", "RotaryEmbedding", 1).has_value());
}

}  // namespace
}  // namespace tarnel_shape_inference::handlers::norm
