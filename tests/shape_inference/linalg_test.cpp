// Matrix products and the attention rules, and the family's registration.
#include "shape_inference/handlers/linalg.h"

#include <gtest/gtest.h>

#include "rule_fixture.h"
#include "shape_inference/registry.h"

namespace tarnel_shape_inference::handlers::linalg {
namespace {

using namespace tarnel_shape_inference::test;

// The number in each symbol is what the expected strings print: k shows up as s1, B as s2 and S as
// s3.
const Sym k{1}, B{2}, S{3};

// Each row holds a label, a node, the input types and the expected text. That text is either the
// output types joined by " | " or the full error message, so a reworded error breaks a row too. A
// "-" stands for an output about which nothing was inferred.
TEST(LinalgRulesTest, MatMul) {
  auto n = NodeBuilder("MatMul", 2);
  // For [2, 3, 4] x [4, 5] the two 4s contract, leaving batch 2, row 3 and column 5. A rank-1
  // operand contributes no dimension to the result, so [4] x [4, 5] is [5] and two vectors give a
  // scalar. Two known sizes that differ are an error, but a symbol against 5 passes because it may
  // turn out to be equal.
  run_table(matmul, {
      {"batched", n, {f32({2, 3, 4}), f32({4, 5})}, "Float32[2, 3, 5]"},
      {"vector left", n, {f32({4}), f32({4, 5})}, "Float32[5]"},
      {"vector right", n, {f32({3, 4}), f32({4})}, "Float32[3]"},
      {"dot", n, {f32({4}), f32({4})}, "Float32[]"},
      {"mismatch", n, {f32({3, 4}), f32({5, 6})}, "op `MatMul`: contraction mismatch: 4 vs 5"},
      {"symbolic contraction", n, {f32({3, k}), f32({5, 6})}, "Float32[3, 6]"},
      {"rank 0", n, {f32({}), f32({2, 2})}, "op `MatMul`: operands must have rank ≥ 1"},
      {"B unknown", n, {f32({3, 4}), unknown()}, "-"},
      {"batch broadcast", n, {f32({1, 3, 4}), f32({7, 4, 5})}, "Float32[7, 3, 5]"},
      {"batch conflict is fresh", n, {f32({2, 3, 4}), f32({7, 4, 5})}, "Float32[?, 3, 5]"},
  });
  // The same 2 against 7 batch conflict that gives a "?" dimension in the last table row must
  // become an error in strict mode. The opset argument is spelled out only because strict comes
  // after it.
  EXPECT_EQ(run(matmul, n, {f32({2, 3, 4}), f32({7, 4, 5})}, 21, /*strict=*/true),
            "op `MatMul`: incompatible broadcast dims 2 and 7");
}

TEST(LinalgRulesTest, OtherProducts) {
  // With transA the [4, 3] operand is read as [3, 4], which gives [3, 5] against [4, 5]. Unlike
  // MatMul, inner sizes 3 and 5 are accepted here and the result is simply the outer pair [4, 6].
  run_table(gemm, {
      {"transA", NodeBuilder("Gemm", 3).attr("transA", 1), {f32({4, 3}), f32({4, 5})}, "Float32[3, 5]"},
      {"inner not compared", NodeBuilder("Gemm", 2), {f32({4, 3}), f32({5, 6})}, "Float32[4, 6]"},
      {"rank B", NodeBuilder("Gemm", 2), {f32({4, 3}), f32({4, 5, 6})},
       "op `Gemm`: input #1 has invalid rank 3 (Gemm operands must be rank-2)"},
  });
  // transBatchA moves the leading dimension to just before the last one, so [3, 2, 4] is read as
  // [2, 3, 4]. With transA as well, [4, 2, 3] becomes [2, 4, 3] and then [2, 3, 4]. The error row
  // pins that the message carries the node's own op name and not MatMul.
  run_table(fused_matmul, {
      {"transBatchA", NodeBuilder("FusedMatMul", 2).attr("transBatchA", 1), {f32({3, 2, 4}), f32({2, 4, 5})},
       "Float32[2, 3, 5]"},
      {"transA and transBatchA", NodeBuilder("FusedMatMul", 2).attr("transA", 1).attr("transBatchA", 1),
       {f32({4, 2, 3}), f32({2, 4, 5})}, "Float32[2, 3, 5]"},
      {"error names FusedMatMul", NodeBuilder("FusedMatMul", 2), {f32({3, 4}), f32({5, 6})},
       "op `FusedMatMul`: contraction mismatch: 4 vs 5"},
  });
  // The two trailing matrix dimensions are dropped and the rest is kept, so a single 3x3 matrix
  // yields a scalar.
  run_table(det, {
      {"batched", NodeBuilder("Det"), {f32({5, 3, 3})}, "Float32[5]"},
      {"single", NodeBuilder("Det"), {f32({3, 3})}, "Float32[]"},
      {"rank 1", NodeBuilder("Det"), {f32({3})}, "op `Det`: input #0 has invalid rank 1 (expected [*, M, M])"},
  });
  // N replaces the last dimension of the activation input and the others pass through. The
  // unknown-input row has no N either and still expects "-", so the missing attribute is reported
  // only once the input's shape is known.
  run_table(quantized_matmul, {
      {"N", NodeBuilder("MatMulNBits", 3).attr("N", 4096), {f32({1, 7, 2048})}, "Float32[1, 7, 4096]"},
      {"no N", NodeBuilder("MatMulNBits", 3), {f32({1, 7, 2048})},
       "op `MatMulNBits`: attribute `N` is missing or has the wrong type"},
      {"unknown input, no N", NodeBuilder("MatMulNBits", 3), {unknown()}, "-"},
      {"rank 0", NodeBuilder("BlockQuantizedMatMul", 3).attr("N", 8), {f32({})},
       "op `BlockQuantizedMatMul`: input #0 has invalid rank 0 (activation input must have rank ≥ 1)"},
  });
  // Only three of the eight inputs matter to the result: the matrices at 0 and 3, and the zero
  // point at 7. Both matrices are Uint8 while the expected output is Int8, which shows that the
  // element type comes from input 7.
  std::vector<NodeIo> q(8, unknown());
  q[0] = typed(DataType::Uint8, {3, 4});
  q[3] = typed(DataType::Uint8, {4, 5});
  q[7] = typed(DataType::Int8, {});
  EXPECT_EQ(run(qlinear_matmul, NodeBuilder("QLinearMatMul", 8), q), "Int8[3, 5]");
  // Dropping the last entry removes the zero point, and the node is rebuilt with seven inputs to
  // match. Without it the output type is unknown, so the shape is not reported either.
  q.pop_back();
  EXPECT_EQ(run(qlinear_matmul, NodeBuilder("QLinearMatMul", 7), q), "-");
  EXPECT_EQ(run(fused_gemm, NodeBuilder("FusedGemm", 2), {f32({3, 4}), f32({4, 2})}), "Float32[3, 2]");
}

TEST(AttentionRulesTest, OnnxAttention) {
  // Five inputs and four outputs: the past key sits at index 4, and the fourth output is the
  // query-by-key score matrix. Rows may list fewer inputs than the node declares.
  auto n4 = NodeBuilder("Attention", 5, 4);
  // With rank-3 inputs the head counts have to come from attributes. Key width 128 over 2 heads
  // gives head size 64, and the output width is 8 query heads times 64, or 512.
  auto n3 = NodeBuilder("Attention", 3, 2).attr("q_num_heads", 8).attr("kv_num_heads", 2);
  // The output takes its last dimension from the value (32), not from the query (64). A past of 10
  // plus 7 new keys makes 17, and that length also applies to the present value although no past
  // value is given. A symbolic past keeps its sum as "s1 + s3". The value-type row shows that the
  // present value follows the value's type while the output follows the query's.
  run_table(attention, {
      {"rank 4", n4, {f32({2, 8, 5, 64}), f32({2, 4, 7, 64}), f32({2, 4, 7, 32})},
       "Float32[2, 8, 5, 32] | Float32[2, 4, 7, 64] | Float32[2, 4, 7, 32] | Float32[2, 8, 5, 7]"},
      {"past", n4, {f32({2, 8, 5, 64}), f32({2, 4, 7, 64}), f32({2, 4, 7, 32}), unknown(), f32({2, 4, 10, 64})},
       "Float32[2, 8, 5, 32] | Float32[2, 4, 17, 64] | Float32[2, 4, 17, 32] | Float32[2, 8, 5, 17]"},
      {"rank 3", n3, {f32({2, 5, 512}), f32({2, 7, 128}), f32({2, 7, 128})}, "Float32[2, 5, 512] | Float32[2, 2, 7, 64]"},
      {"value type", NodeBuilder("Attention", 3, 3),
       {f32({1, 1, 2, 4}), f32({1, 1, 3, 4}), typed(DataType::Float16, {1, 1, 3, 4})},
       "Float32[1, 1, 2, 4] | Float32[1, 1, 3, 4] | Float16[1, 1, 3, 4]"},
      {"no q heads", NodeBuilder("Attention", 3).attr("kv_num_heads", 2), {f32({2, 5, 8}), f32({2, 7, 8}), f32({2, 7, 8})},
       "op `Attention`: 3D inputs require the `q_num_heads` attribute"},
      {"no kv heads", NodeBuilder("Attention", 3).attr("q_num_heads", 2), {f32({2, 5, 8}), f32({2, 7, 8}), f32({2, 7, 8})},
       "op `Attention`: 3D inputs require the `kv_num_heads` attribute"},
      {"ranks", n3, {f32({2, 5, 8}), f32({2, 1, 7, 8}), f32({2, 7, 8})},
       "op `Attention`: Q, K, V must all be rank 3 or 4 (got Q=3, K=4, V=3)"},
      {"symbolic past sum", n4, {f32({B, 8, S, 64}), f32({B, 4, S, 64}), f32({B, 4, S, 64}), unknown(), f32({B, 4, k, 64})},
       "Float32[s2, 8, s3, 64] | Float32[s2, 4, s1 + s3, 64] | Float32[s2, 4, s1 + s3, 64] | Float32[s2, 8, s3, s1 + s3]"},
  });
}

TEST(AttentionRulesTest, ContributedAttention) {
  // The rows pass this handler directly to run_table, so no registry lookup by domain takes place.
  // Rows that need another attribute copy n first, which keeps the shared node unchanged.
  auto n = NodeBuilder("Attention", 5, 2).domain("com.microsoft").attr("num_heads", 12);
  // Weights of width 2304 hold three projections of 768, and 768 over 12 heads is 64. Width 1000
  // does not divide by 3, so both derived sizes become "?" and not an error. A past of 6 plus 4
  // new positions is 10, except with a shared buffer, where the past's 6 is kept. A symbolic past
  // gives "?" here, where the ONNX rule writes out a sum. With qkv_hidden_sizes the third entry
  // sets the output width.
  run_table(msft_attention, {
      {"plain", n, {f32({1, 4, 768}), f32({768, 2304})}, "Float32[1, 4, 768] | Float32[2, 1, 12, 4, 64]"},
      {"hidden not divisible", n, {f32({1, 4, 768}), f32({768, 1000})}, "Float32[1, 4, ?] | Float32[2, 1, 12, 4, ?]"},
      {"past", n, {f32({1, 4, 768}), f32({768, 2304}), unknown(), unknown(), f32({2, 1, 12, 6, 64})},
       "Float32[1, 4, 768] | Float32[2, 1, 12, 10, 64]"},
      {"shared buffer", NodeBuilder(n).attr("past_present_share_buffer", 1),
       {f32({1, 4, 768}), f32({768, 2304}), unknown(), unknown(), f32({2, 1, 12, 6, 64})},
       "Float32[1, 4, 768] | Float32[2, 1, 12, 6, 64]"},
      {"symbolic past", n, {f32({1, 4, 768}), f32({768, 2304}), unknown(), unknown(), f32({2, 1, 12, k, 64})},
       "Float32[1, 4, 768] | Float32[2, 1, 12, ?, 64]"},
      {"qkv sizes", NodeBuilder(n).attr("qkv_hidden_sizes", {768, 768, 512}), {f32({1, 4, 768}), f32({768, 2048})},
       "Float32[1, 4, 512] | Float32[2, 1, 12, 4, 64]"},
      {"qkv sizes count", NodeBuilder(n).attr("qkv_hidden_sizes", {768, 768}), {f32({1, 4, 768}), f32({768, 2048})},
       "op `Attention`: qkv_hidden_sizes must contain 3 elements, got 2"},
      {"ranks", n, {f32({4, 768}), f32({768, 2304})},
       "op `Attention`: input must be rank 3 and weights rank 2 (got input=2, weights=2)"},
      {"no heads", NodeBuilder("Attention", 2).domain("com.microsoft"), {f32({1, 4, 768}), f32({768, 2304})},
       "op `Attention`: missing required `num_heads` attribute"},
  });
}

TEST(AttentionRulesTest, MultiHeadAndFused) {
  auto n = NodeBuilder("MultiHeadAttention", 3, 3).domain("com.microsoft").attr("num_heads", 12);
  // The batch comes from the query, so s2 appears even where key and value say 1. A rank-3 value
  // of width 512 does not divide by 12 heads, so its head size is "?" while the output width is
  // still 512.
  run_table(multi_head_attention, {
      {"rank 4 kv", n, {f32({B, S, 768}), f32({1, 12, 9, 64}), f32({1, 12, 9, 64})},
       "Float32[s2, s3, 768] | Float32[s2, 12, 9, 64] | Float32[s2, 12, 9, 64]"},
      {"rank 3 kv", n, {f32({B, S, 768}), f32({1, 9, 768}), f32({1, 9, 512})},
       "Float32[s2, s3, 512] | Float32[s2, 12, 9, 64] | Float32[s2, 12, 9, ?]"},
      {"packed query", n, {f32({1, 768}), f32({1, 9, 768}), f32({1, 9, 768})},
       "op `MultiHeadAttention`: query must be rank 3 `(batch, sequence, hidden)`; packed-QKV layouts are unsupported (got rank 2)"},
      {"kv ranks", n, {f32({1, 2, 768}), f32({1, 9, 768}), f32({1, 12, 9, 64})},
       "op `MultiHeadAttention`: key and value must both be rank 3 `(batch, kv_sequence, hidden)` or rank 4 "
       "`(batch, num_heads, kv_sequence, head_size)` (got key=3, value=4)"},
  });
  // The past key is input 6. Its length 5 plus 9 new keys gives 14, which is the length of both
  // present outputs and the last dimension of the fourth output, with query length 2 before it.
  std::vector<NodeIo> with_past(7, unknown());
  with_past[0] = f32({1, 2, 768});
  with_past[1] = f32({1, 9, 768});
  with_past[2] = f32({1, 9, 768});
  with_past[6] = f32({1, 12, 5, 64});
  EXPECT_EQ(run(multi_head_attention, NodeBuilder("MultiHeadAttention", 7, 4).attr("num_heads", 12), with_past),
            "Float32[1, 2, 768] | Float32[1, 12, 14, 64] | Float32[1, 12, 14, 64] | Float32[1, 12, 2, 14]");

  // With k_transposed the key [2, 64, 7] is read as [2, 7, 64], so its 64 lines up with the
  // query's. Without the attribute the last dimensions are compared directly, and 64 against 32 is
  // an error.
  run_table(fused_attention, {
      {"plain", NodeBuilder("FusedAttention", 3), {f32({2, 5, 64}), f32({2, 7, 64}), f32({2, 7, 32})}, "Float32[2, 5, 32]"},
      {"k transposed", NodeBuilder("FusedAttention", 3).attr("k_transposed", 1), {f32({2, 5, 64}), f32({2, 64, 7}), f32({2, 7, 32})},
       "Float32[2, 5, 32]"},
      {"mismatch", NodeBuilder("FusedAttention", 3), {f32({2, 5, 64}), f32({2, 7, 32}), f32({2, 7, 32})},
       "op `FusedAttention`: contraction mismatch: 64 vs 32"},
  });
}

TEST(LinalgRulesTest, RegistrationFindsEveryRow) {
  InferenceRegistry reg;
  register_handlers(reg);
  // A row added to or removed from this family must change this number and the full table in
  // register_all_test.cpp together.
  EXPECT_EQ(reg.entry_count(), 13u);
  EXPECT_EQ(run_registered(reg, NodeBuilder("MatMulNBits", 3).domain("com.microsoft").attr("N", 8), {f32({2, 4})}),
            "Float32[2, 8]");
  EXPECT_EQ(run_registered(reg, NodeBuilder("MatMulNBits").attr("N", 8), {f32({2, 4})}), "-");  // ONNX domain: none
  // The ONNX Attention row starts at version 23, so a lookup at 22 finds no rule. That gives an
  // empty output and not an error.
  EXPECT_EQ(run_registered(reg, NodeBuilder("Attention", 3), {f32({1, 1, 2, 4}), f32({1, 1, 3, 4}), f32({1, 1, 3, 4})}, 22),
            "-");
  EXPECT_TRUE(reg.get("pkg.vorq", "BlockQuantizedMatMul", 1).has_value());
  EXPECT_TRUE(reg.get("", "Det", 11).has_value());
  EXPECT_FALSE(reg.get("", "Det", 10).has_value());
}

}  // namespace
}  // namespace tarnel_shape_inference::handlers::linalg
