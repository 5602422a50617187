// ArgMax/ArgMin, TopK, Unique, OneHot, Compress, NonZero, NonMaxSuppression.
#include "shape_inference/handlers/selection.h"

#include <gtest/gtest.h>

#include "rule_fixture.h"
#include "shape_inference/registry.h"

namespace tarnel_shape_inference::handlers::selection {
namespace {

using namespace tarnel_shape_inference::test;

// Runs the shape rules for selecting and index-producing operators over tables of rows, each
// holding a label, a node, its input descriptions and the expected text. That text is either the
// outputs joined by " | " or the whole error message. In it `?` is an extent that could not be
// worked out, `s1` is the symbol `a`, and `-` is an output about which nothing was inferred. The
// final test goes through an InferenceRegistry instead, where the opset picks the rule.
const Sym a{1};

TEST(SelectionRulesTest, ArgReduceAndTopK) {
  // Without `keepdims` the reduced axis stays as extent 1; `keepdims` 0 removes it. A scalar input
  // gives up with `-`, not an axis error.
  run_table(arg_reduce, {
      {"last axis", NodeBuilder("ArgMax").attr("axis", -1), {f32({2, 3, 4})}, "Int64[2, 3, 1]"},
      {"drop axis", NodeBuilder("ArgMax").attr("axis", -1).attr("keepdims", 0), {f32({2, 3, 4})}, "Int64[2, 3]"},
      {"range", NodeBuilder("ArgMin").attr("axis", 3), {f32({2, 3, 4})}, "op `ArgMin`: axis 3 is out of range for rank 3"},
      {"scalar", NodeBuilder("ArgMax"), {f32({})}, "-"},
  });
  run_table(top_k_v1, {{"attribute k", NodeBuilder("TopK", 1, 2).attr("k", 3), {f32({5, a})}, "Float32[5, 3] | Int64[5, 3]"}});
  // Here k comes from the second input. The "k known" row also sets attribute k to 9, and the
  // expected extent of 2 proves that the attribute is ignored. A negative k yields an unknown
  // extent, not an error.
  run_table(top_k_v10, {
      {"k unknown", NodeBuilder("TopK", 2, 2), {f32({5, a}), typed(DataType::Int64, {1})}, "Float32[5, ?] | Int64[5, ?]"},
      {"k negative", NodeBuilder("TopK", 2, 2), {f32({5, a}), values({-1})}, "Float32[5, ?] | Int64[5, ?]"},
      {"k known", NodeBuilder("TopK", 2, 2).attr("k", 9), {f32({5, 6}), values({2})}, "Float32[5, 2] | Int64[5, 2]"},
      {"axis", NodeBuilder("TopK", 2, 2).attr("axis", 2), {f32({5, 6}), values({2})}, "op `TopK`: axis 2 is out of range for rank 2"},
  });
}

TEST(SelectionRulesTest, Unique) {
  // Rows that need an axis copy `n` first, so the attribute does not reach the rows that use `n`
  // directly.
  auto n = NodeBuilder("Unique", 1, 4);
  // Only the inverse index (third output) has a predictable length: one entry per element when
  // flattened, so [s1, 4] gives 4*s1, or the axis extent 4 when axis 1 is set.
  run_table(unique, {
      {"flattened", n, {f32({a, 4})}, "Float32[?] | Int64[?] | Int64[4*s1] | Int64[?]"},
      {"axis 1", NodeBuilder(n).attr("axis", 1), {f32({a, 4})}, "Float32[s1, ?] | Int64[?] | Int64[4] | Int64[?]"},
      {"scalar", n, {f32({})}, "Float32[?] | Int64[?] | Int64[1] | Int64[?]"},
      {"axis range", NodeBuilder(n).attr("axis", -3), {f32({a, 4})}, "op `Unique`: axis -3 is out of range for rank 2"},
      {"fewer outputs", NodeBuilder("Unique", 1, 2), {f32({3})}, "Float32[?] | Int64[?]"},
  });
}

TEST(SelectionRulesTest, OneHotAndCompress) {
  auto n = [] { return NodeBuilder("OneHot", 3); };
  const NodeIo vals = typed(DataType::Int32, {2});
  // Axis counts in the output rank, one above the indices rank, so rank 2 indices allow [-3, 3).
  // The element type comes from the values input, which is why an untyped one leaves `-`.
  run_table(one_hot, {
      {"at the end", n(), {typed(DataType::Int64, {2, 3}), scalar(10), vals}, "Int32[2, 3, 10]"},
      {"axis 0", n().attr("axis", 0), {typed(DataType::Int64, {2, 3}), scalar(10), vals}, "Int32[10, 2, 3]"},
      {"axis -4", n().attr("axis", -4), {typed(DataType::Int64, {2, 3}), scalar(10), vals},
       "op `OneHot`: axis -4 is outside [-3, 3)"},
      {"depth 0", n(), {typed(DataType::Int64, {2, 3}), scalar(0), vals}, "op `OneHot`: depth must be positive, found 0"},
      {"values length", n(), {typed(DataType::Int64, {2, 3}), scalar(10), typed(DataType::Int32, {3})},
       "op `OneHot`: values length must be 2, found 3"},
      {"depth vector", n(), {typed(DataType::Int64, {2, 3}), values({10}), vals},
       "op `OneHot`: input #1 has invalid rank 1 (depth must be a scalar)"},
      {"symbolic depth", n(), {typed(DataType::Int64, {2}), scalar(a), vals}, "Int32[2, s1]"},
      {"unknown depth", n(), {typed(DataType::Int64, {2}), unknown(), vals}, "Int32[2, ?]"},
      {"values unknown", n(), {typed(DataType::Int64, {2}), scalar(3), unknown()}, "-"},
  });
  // The kept length depends on how many conditions are true, so it is `?` even for a fully shaped
  // condition. The axis is checked although the condition is unknown.
  run_table(compress, {
      {"axis 1", NodeBuilder("Compress", 2).attr("axis", 1), {f32({4, 5}), typed(DataType::Bool, {5})}, "Float32[4, ?]"},
      {"flattened", NodeBuilder("Compress", 2), {f32({4, 5}), typed(DataType::Bool, {5})}, "Float32[?]"},
      {"condition rank", NodeBuilder("Compress", 2), {f32({4, 5}), typed(DataType::Bool, {5, 1})},
       "op `Compress`: input #1 has invalid rank 2 (condition must be rank 1)"},
      {"axis range", NodeBuilder("Compress", 2).attr("axis", 2), {f32({4, 5}), unknown()},
       "op `Compress`: axis 2 is outside [-2, 2)"},
  });
}

TEST(SelectionRulesTest, DataSizedOutputs) {
  // The row count is the input rank, hence 2 for a matrix and 0 for a scalar.
  run_table(non_zero, {{"rank rows", NodeBuilder("NonZero"), {f32({3, 4})}, "Int64[2, ?]"},
                       {"scalar", NodeBuilder("NonZero"), {f32({})}, "Int64[0, ?]"}});
  run_table(non_max_suppression, {{"always", NodeBuilder("NonMaxSuppression", 2), {unknown(), unknown()}, "Int64[?, 3]"}});
}

TEST(SelectionRulesTest, RegistrationFindsEveryRow) {
  InferenceRegistry reg;
  register_handlers(reg);
  // Pins the table size, so adding or removing a registration means changing this number.
  EXPECT_EQ(reg.entry_count(), 19u);
  EXPECT_EQ(run_registered(reg, NodeBuilder("TopK", 1, 2).attr("k", 2), {f32({5})}, 9), "Float32[2] | Int64[2]");
  // Same attribute as the opset 9 call above, but opset 11 must reach the rule that reads k from
  // the input, so the extent becomes unknown.
  EXPECT_EQ(run_registered(reg, NodeBuilder("TopK", 2, 2).attr("k", 2), {f32({5}), unknown()}, 11), "Float32[?] | Int64[?]");
  EXPECT_FALSE(reg.get("", "Unique", 10).has_value());
}

}  // namespace
}  // namespace tarnel_shape_inference::handlers::selection
