// Contributed and private-domain operators: compressed sparse attention with
// its cache record widths, the KV-cache index operators, linear and
// variable-length attention, causal convolution, block-quantized gather and
// the one-output mixture-of-experts family.
#include "shape_inference/handlers/custom_ops.h"

#include <gtest/gtest.h>

#include "rule_fixture.h"
#include "shape_inference/registry.h"

namespace tarnel_shape_inference::handlers::custom_ops {
namespace {

using namespace tarnel_shape_inference::test;

// Rendered as s1 in the expected strings.
const Sym s{1};

// Leaves cache_format unset, which ratio 128 accepts and ratio 4 refuses. Cases call attr again on
// the result and count on the later value replacing the one set here.
NodeBuilder csa(size_t outputs, int64_t ratio) {
  return NodeBuilder("CompressedSparseAttention", 10, outputs)
      .domain("pkg.vorq")
      .attr("compression_ratio", ratio)
      .attr("num_heads", 16)
      .attr("head_dim", 192);
}

// With head_dim 192 and a RoPE part of 64, the other 128 values fill two whole blocks of 64, as
// the fp8 format requires. An index_head_dim of 128 is likewise a multiple of 32.
NodeBuilder csa4(size_t outputs = 6) {
  return csa(outputs, 4)
      .attr("qk_rope_head_dim", 64)
      .attr("cache_format", "fp8_e4m3_block64")
      .attr("index_head_dim", 128)
      .attr("index_num_heads", 4)
      .attr("index_topk", 512);
}

// The query and, at slot 9, the uncompressed length.
std::vector<NodeIo> csa_inputs(NodeIo length, NodeIo query = f32({1, 7, 16, 192})) {
  // Slots 1 to 8 stay default-constructed, so the rule gets no type for them.
  std::vector<NodeIo> in(10);
  in[0] = std::move(query);
  in[9] = std::move(length);
  return in;
}

// The cache length is the uncompressed length divided by the ratio, 1000 / 4 = 250, and becomes
// unknown if the length is missing or negative. The last output is capped by it: top-k 512 yields
// 250, top-k 100 stays 100. The record widths 258 and 68 come from the storage formats, and the
// buffers of ratio 4 are twice as wide as a head, 2 x 192 = 384 and 2 x 128 = 256.
TEST(CustomOpsRulesTest, CompressedSparseAttentionOutputs) {
  // The number of outputs depends on the ratio, 5 or 6 for ratio 4 and exactly 3 for ratio 128. A
  // Float16 query still gives a Float32 first output.
  run_table(compressed_sparse_attention, {
      {"ratio 4, six outputs", csa4(), csa_inputs(scalar(1000)),
       "Float32[1, 7, 16, 192] | Uint8[1, 250, 258] | Float32[1, 8, 2, 384] | Uint8[1, 250, 68] | "
       "Float32[1, 8, 2, 256] | Int32[1, 4, 7, 250]"},
      {"ratio 4, five outputs", csa4(5), csa_inputs(scalar(1000)),
       "Float32[1, 7, 16, 192] | Uint8[1, 250, 258] | Float32[1, 8, 2, 384] | Uint8[1, 250, 68] | "
       "Float32[1, 8, 2, 256]"},
      {"unknown length", csa4(), csa_inputs(unknown()),
       "Float32[1, 7, 16, 192] | Uint8[1, ?, 258] | Float32[1, 8, 2, 384] | Uint8[1, ?, 68] | "
       "Float32[1, 8, 2, 256] | Int32[1, 4, 7, ?]"},
      {"negative length", csa4(5), csa_inputs(scalar(-4)),
       "Float32[1, 7, 16, 192] | Uint8[1, ?, 258] | Float32[1, 8, 2, 384] | Uint8[1, ?, 68] | Float32[1, 8, 2, 256]"},
      {"top-k above the compressed length", csa4().attr("index_topk", 100), csa_inputs(scalar(1000)),
       "Float32[1, 7, 16, 192] | Uint8[1, 250, 258] | Float32[1, 8, 2, 384] | Uint8[1, 250, 68] | "
       "Float32[1, 8, 2, 256] | Int32[1, 4, 7, 100]"},
      {"query is Float16", csa4(5), csa_inputs(scalar(8), typed(DataType::Float16, {1, 7, 16, 192})),
       "Float32[1, 7, 16, 192] | Uint8[1, 2, 258] | Float32[1, 8, 2, 384] | Uint8[1, 2, 68] | Float32[1, 8, 2, 256]"},
      {"ratio 128", csa(3, 128), csa_inputs(scalar(1000)),
       "Float32[1, 7, 16, 192] | Float32[1, 7, 192] | Float32[1, 128, 2, 192]"},
      {"ratio 128 with four outputs", csa(4, 128), csa_inputs(scalar(1000)),
       "op `CompressedSparseAttention`: expected exactly 3 outputs for compression_ratio=128 inputs, found 4"},
      {"ratio 4 with four outputs", csa4(4), csa_inputs(scalar(1000)),
       "op `CompressedSparseAttention`: expected 5 or 6 outputs for compression_ratio=4 inputs, found 4"},
      {"ratio 4 needs fp8", csa(5, 4), csa_inputs(scalar(1000)),
       "op `CompressedSparseAttention`: compression_ratio=4 requires cache_format='fp8_e4m3_block64'"},
      {"query rank", csa4(), csa_inputs(scalar(1000), f32({7, 16, 192})),
       "op `CompressedSparseAttention`: input #0 has invalid rank 3 (expected rank 4)"},
      {"no query", csa4(), csa_inputs(scalar(1000), unknown()), "- | - | - | - | - | -"},
  });
}

TEST(CustomOpsRulesTest, CompressedSparseAttentionAttributes) {
  // One valid set of inputs serves all cases, so each error can only stem from the attributes.
  const auto in = csa_inputs(scalar(1000));
  // Ratio 128 works without a cache format, yet one that is given must still be a known string.
  // The index attributes are tested with ratio 4.
  run_table(compressed_sparse_attention, {
      {"ratio", csa(3, 5), in, "op `CompressedSparseAttention`: compression_ratio must be 4 or 128, got 5"},
      {"ratio absent", NodeBuilder("CompressedSparseAttention", 10, 3).attr("head_dim", 8), in,
       "op `CompressedSparseAttention`: attribute `compression_ratio` is missing or has the wrong type"},
      {"head_dim zero", csa(3, 128).attr("head_dim", 0), in,
       "op `CompressedSparseAttention`: head_dim must be positive, got 0"},
      {"rope negative", csa(3, 128).attr("qk_rope_head_dim", -1), in,
       "op `CompressedSparseAttention`: qk_rope_head_dim must be non-negative, got -1"},
      {"rope not an integer", csa(3, 128).attr("qk_rope_head_dim", 1.0f), in,
       "op `CompressedSparseAttention`: qk_rope_head_dim must be an integer"},
      {"format not text", csa(3, 128).attr("cache_format", 3), in,
       "op `CompressedSparseAttention`: cache_format must be a string"},
      {"format unknown", csa(3, 128).attr("cache_format", "bf16"), in,
       "op `CompressedSparseAttention`: unsupported cache_format 'bf16'"},
      {"ratio 4 index heads", csa4().attr("index_num_heads", -2), in,
       "op `CompressedSparseAttention`: index_num_heads must be positive, got -2"},
      {"index width", csa4().attr("index_head_dim", 48), in,
       "op `CompressedSparseAttention`: FP4 logical width 48 must be divisible by 32"},
  });
}

// An fp8 record takes one byte per non-RoPE value, one more per block of 64, and two per RoPE
// value: for head 192 and RoPE 64 that is 128 + 2 + 128 = 258. An fp4 record packs two values into
// a byte and adds one byte per block of 32, so 64 values need 32 + 2 = 34.
TEST(CustomOpsRulesTest, CacheRecordWidths) {
  struct Case {
    const char* format;
    int64_t head, rope;
    std::string expected;
  };
  // 100 - 40 = 60 is no multiple of 64, and 64 - 128 = -64 is one but negative. The overflow cases
  // reach different steps: doubling a RoPE width of 2^62 gives 2^63, one past the maximum, while
  // 9088000000000000000 fits by itself but not with its extra byte per 64.
  const Case cases[] = {
      {"f32", 192, 64, "Float32 192"},
      {"fp8_e4m3_block64", 192, 64, "Uint8 258"},
      {"fp8_e4m3_block64", 64, 0, "Uint8 65"},
      {"fp8_e4m3_block64", 100, 40, "op `X`: non-RoPE head width must be non-negative and divisible by 64"},
      {"fp8_e4m3_block64", 64, 128, "op `X`: non-RoPE head width must be non-negative and divisible by 64"},
      {"fp8_e4m3_block64", INT64_MAX / 2 + 1, INT64_MAX / 2 + 1, "op `X`: FP8 cache width overflow"},
      {"fp8_e4m3_block64", 9088000000000000000, 0, "op `X`: FP8 cache width overflow"},
      {"fp4_e2m1_block32", 64, 0, "Uint8 34"},
      {"fp4_e2m1_block32", 48, 0, "op `X`: FP4 logical width 48 must be divisible by 32"},
  };
  for (const Case& c : cases) {
    auto r = stored_width("X", c.format, c.head, c.rope);
    // Width and error message share one string, so a single comparison covers both outcomes.
    const std::string got =
        r ? std::string(tarnel_ir::dtype_name(r->first)) + " " + std::to_string(r->second) : r.error().message();
    EXPECT_EQ(got, c.expected) << c.format << " " << c.head << " " << c.rope;
  }
}

// Each rule takes extents from several inputs, so the shapes are chosen to show which input a
// number came from.
TEST(CustomOpsRulesTest, KvCacheOperators) {
  auto share = [](size_t outputs) { return NodeBuilder("IndexShare", 4, outputs).domain("pkg.vorq"); };
  const NodeIo q = typed(DataType::Float16, {2, 8, 1, 64});
  const NodeIo kv = typed(DataType::Float16, {2, 4, 3, 64});
  // The past length is added on axis 2, giving 3 + s1, or just 3 when there is no past. The past
  // is Float32 here and the key Float16, so the expected Float16 shows that the dtype follows the
  // key.
  run_table(index_share, {
      {"one output", share(1), {q, kv}, "Float16[2, 8, 1, 64]"},
      {"present caches grow", share(3), {q, kv, unknown(), f32({2, 4, s, 64})},
       "Float16[2, 8, 1, 64] | Float16[2, 4, 3 + s1, 64] | Float16[2, 4, 3 + s1, 64]"},
      {"no past", share(3), {q, kv}, "Float16[2, 8, 1, 64] | Float16[2, 4, 3, 64] | Float16[2, 4, 3, 64]"},
      {"key rank", share(3), {q, f32({2, 3, 64})}, "op `IndexShare`: input #1 has invalid rank 3 (expected rank 4)"},
  });
  auto gather = [](size_t outputs) { return NodeBuilder("SparseKvGather", 2, outputs).domain("pkg.vorq"); };
  // The result is the shape of the indices followed by the last extent of the data, 64; the 100
  // entries that are picked from disappear.
  run_table(sparse_kv_gather, {
      {"gathered", gather(1), {f32({2, 4, 100, 64}), typed(DataType::Int64, {2, 4, 8, 16})}, "Float32[2, 4, 8, 16, 64]"},
      {"two outputs", gather(2), {f32({2, 4, 100, 64}), unknown()},
       "op `SparseKvGather`: expected exactly 1 output(s) inputs, found 2"},
      {"indices unknown", gather(1), {f32({2, 4, 100, 64}), unknown()}, "-"},
  });
  // The first two extents come from the query and the last from the value, 32; the value's own
  // length 12 must not show up.
  run_table(varlen_attention, {
      {"packed", NodeBuilder("VarlenAttention", 3), {f32({10, 8, 64}), unknown(), f32({12, 8, 32})}, "Float32[10, 8, 32]"},
  });
  // The node is named MoE on purpose of the table: the rule copies its input type and uses the
  // operator name only in the message.
  run_table(kv_cache_capacity_append, {
      {"copies", NodeBuilder("MoE", 3), {f32({4, s})}, "Float32[4, s1]"},
      {"two outputs", NodeBuilder("MoE", 3, 2), {f32({4, s})}, "op `MoE`: expected exactly 1 output(s) inputs, found 2"},
  });
}

TEST(CustomOpsRulesTest, AttentionConvolutionAndGather) {
  auto lin = [] { return NodeBuilder("LinearAttention", 4, 2).attr("q_num_heads", 8).attr("kv_num_heads", 4); };
  // A value head is 256 / 4 = 64 wide, and eight query heads make 512. Since 250 / 4 is not whole,
  // that extent is rendered as "!". The second output repeats the type in slot 3, unless the slot
  // is marked absent, even if a type is supplied there.
  run_table(linear_attention, {
      {"value heads widened", lin(), {f32({2, 5, 512}), unknown(), f32({2, 5, 256}), f32({2, 4, 64, 64})},
       "Float32[2, 5, 512] | Float32[2, 4, 64, 64]"},
      {"inexact head width", lin(), {f32({2, 5, 512}), unknown(), f32({2, 5, 250})}, "Float32[2, 5, !] | -"},
      {"no head counts", NodeBuilder("LinearAttention", 3), {f32({2, 5, 512}), unknown(), f32({2, 5, 256})}, "-"},
      {"state slot empty", lin().absent(3), {f32({2, 5, 512}), unknown(), f32({2, 5, 256}), f32({1})},
       "Float32[2, 5, 512] | -"},
      {"head count kind", lin().attr("q_num_heads", "8"), {}, "op `LinearAttention`: q_num_heads must be an integer"},
  });
  // The second output follows the state input if there is one, otherwise the weight: width 4 needs
  // 4 - 1 = 3 earlier steps. With neither, it repeats the input's type.
  run_table(causal_conv_with_state, {
      {"state given", NodeBuilder("CausalConvWithState", 4, 2), {f32({1, 8, 5}), unknown(), unknown(), f32({1, 8, 3})},
       "Float32[1, 8, 5] | Float32[1, 8, 3]"},
      {"state from input", NodeBuilder("CausalConvWithState", 3, 2), {f32({1, 8, 5})}, "Float32[1, 8, 5] | Float32[1, 8, 5]"},
      {"state from the weight's width", NodeBuilder("CausalConvWithState", 2, 2), {f32({1, 8, 5}), f32({8, 1, 4})},
       "Float32[1, 8, 5] | Float32[1, 8, 3]"},
  });
  // Sets no bits attribute, so the first case also fixes the default of 4.
  auto gbq = [] { return NodeBuilder("GatherBlockQuantized", 3).domain("com.microsoft"); };
  const NodeIo idx = typed(DataType::Int64, {2, 3}), scales = typed(DataType::Float16, {1000, 1});
  // Sixteen bytes hold 16 x 8 / 4 = 32 values of 4 bits, but an Int4 tensor already counts single
  // values and stays at 16. The extents of the indices come first, and the dtype is that of the
  // scales.
  run_table(gather_block_quantized, {
      {"packed nibbles", gbq(), {typed(DataType::Uint8, {1000, 16}), idx, scales}, "Float16[2, 3, 32]"},
      {"logical int4", gbq(), {typed(DataType::Int4, {1000, 16}), idx, scales}, "Float16[2, 3, 16]"},
      {"8 bits", gbq().attr("bits", 8), {typed(DataType::Uint8, {1000, 16}), idx, scales}, "Float16[2, 3, 16]"},
      {"other axis", gbq().attr("gather_axis", 1), {typed(DataType::Uint8, {1000, 16}), idx, scales}, "-"},
      {"rank 1 data", gbq(), {typed(DataType::Uint8, {1000}), idx, scales}, "-"},
      {"bits kind", gbq().attr("bits", "4"), {}, "op `GatherBlockQuantized`: bits must be an integer"},
  });
}

TEST(CustomOpsRulesTest, RegistrationFindsEveryRow) {
  InferenceRegistry reg;
  register_handlers(reg);
  // Counts all registered rows, so adding or removing one must change this number.
  EXPECT_EQ(reg.entry_count(), 15u);
  // This operator starts at opset 27. One version earlier no rule is found, which gives an empty
  // result and not an error.
  EXPECT_EQ(run_registered(reg, NodeBuilder("CausalConvWithState", 1), {f32({2})}, 26), "-");
  EXPECT_EQ(run_registered(reg, NodeBuilder("CausalConvWithState", 1), {f32({2})}, 27), "Float32[2]");
  // The operator is found only under its own domain, so the node has to name it.
  EXPECT_EQ(run_registered(reg, NodeBuilder("QMoE", 1).domain("com.microsoft"), {f32({2})}), "Float32[2]");
}

}  // namespace
}  // namespace tarnel_shape_inference::handlers::custom_ops
