/*
 * Infers output types for attention, convolution, gather and mixture-of-experts operators, most of
 * them outside the default ONNX domain. A rule checks ranks and attributes, then builds output
 * shapes from input axes and computed constants. The helpers separate two outcomes: a
 * contradiction travels back as an error through TARNEL_TRY, while an input of unknown type ends
 * or shortens the rule without one. Several operators share a handler, and the simplest handlers
 * just copy the type of input 0.
 */
#include "shape_inference/handlers/custom_ops.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "ir/text.h"
#include "ir/try.h"
#include "shape_inference/registry.h"

namespace tarnel_shape_inference::handlers::custom_ops {

using tarnel_ir::cat;

void register_handlers(InferenceRegistry& registry) {
  const char* vorq = "pkg.vorq";
  const char* ms = "com.microsoft";
  registry.register_handler(vorq, "IndexShare", 1, index_share);
  registry.register_handler(ms, "LinearAttention", 1, linear_attention);
  registry.register_handler("", "LinearAttention", 1, linear_attention);
  registry.register_handler(ms, "RotaryEmbedding", 1, output_takes_input_0_type);
  registry.register_handler(vorq, "SparseKvGather", 1, sparse_kv_gather);
  registry.register_handler(vorq, "VarlenAttention", 1, varlen_attention);
  registry.register_handler(ms, "CausalConvWithState", 1, causal_conv_with_state);
  registry.register_handler("", "CausalConvWithState", 27, causal_conv_with_state);
  registry.register_handler(ms, "GatherBlockQuantized", 1, gather_block_quantized);
  registry.register_handler(ms, "MoE", 1, single_output_takes_input_0_type);
  registry.register_handler(ms, "QMoE", 1, single_output_takes_input_0_type);
  registry.register_handler(vorq, "BlockQuantizedMoE", 1, single_output_takes_input_0_type);
  registry.register_handler(vorq, "KvCacheCapacityAppend", 1, single_output_takes_input_0_type);
  registry.register_handler(vorq, "CompressedSparseAttention", 1, compressed_sparse_attention);
  registry.register_handler(ms, "CompressedSparseAttention", 1, compressed_sparse_attention);
}

namespace {

// Input i's shape when its rank is r; none when nothing is known of it.
ShapeResult<std::optional<std::vector<DimExpr>>> rank_shape(const InferenceContext& ctx, size_t i, size_t r) {
  const TypeInfo* t = ctx.input_type(i);
  // Unknown is a success that holds an empty optional, so callers must still test the optional
  // after TARNEL_TRY has unwrapped the result.
  if (!t) return std::optional<std::vector<DimExpr>>();
  if (t->rank() != r) return rank_error(ctx.op_type(), i, t->rank(), cat("expected rank ", r));
  return std::optional<std::vector<DimExpr>>(t->shape);
}

ShapeResult<void> require_outputs(const InferenceContext& ctx) {
  if (ctx.output_count() != 1)
    return std::unexpected(
        ShapeInferError(ShapeInferError::InputCount{ctx.op_type(), "exactly 1 output(s)", ctx.output_count()}));
  return {};
}

ShapeResult<int64_t> int_attr(const InferenceContext& ctx, std::string_view name, int64_t fallback) {
  // Reads the node directly because ctx.attr_int answers nullopt for both an absent attribute and
  // one of the wrong kind. Here only absence may take the fallback.
  const tarnel_ir::Attribute* a = ctx.node().attr(name);
  if (!a) return fallback;
  if (!a->as_int()) return op_error(ctx.op_type(), cat(name, " must be an integer"));
  return *a->as_int();
}

ShapeResult<int64_t> positive_attr(const InferenceContext& ctx, std::string_view name) {
  auto v = ctx.attr_int(name);
  // Unlike int_attr there is no default: an absent attribute and one of the wrong kind give the
  // same error.
  if (!v) return attribute_error(ctx.op_type(), std::string(name));
  if (*v <= 0) return op_error(ctx.op_type(), cat(name, " must be positive, got ", *v));
  return *v;
}

ShapeResult<int64_t> doubled(const InferenceContext& ctx, std::string_view name, int64_t w) {
  int64_t out = 0;
  // Checked because the width comes straight from a node attribute and can be as large as int64_t
  // allows.
  if (__builtin_mul_overflow(w, int64_t{2}, &out)) return op_error(ctx.op_type(), cat(name, " doubled width overflow"));
  return out;
}

DimExpr c(int64_t v) { return DimExpr::constant(v); }

}  // namespace

ShapeResult<int64_t> fp4_width(std::string_view op, int64_t w) {
  if (w % 32 != 0) return op_error(std::string(op), cat("FP4 logical width ", w, " must be divisible by 32"));
  // Half a byte per value plus one more byte per 32 values: a width of 64 gives 2 + 32 = 34. The
  // divisibility test above makes both divisions exact.
  return w / 32 + w / 2;
}

ShapeResult<std::pair<DataType, int64_t>> stored_width(std::string_view op, std::string_view format, int64_t head_dim,
                                                       int64_t rope_dim) {
  // Plain floats are stored one per element, so the width is the head width and rope_dim plays no
  // part.
  if (format == "f32") return std::pair{DataType::Float32, head_dim};
  if (format == "fp8_e4m3_block64") {
    int64_t nope = 0;
    // A rope_dim larger than the head makes nope negative and is refused here, before the block
    // count is formed.
    if (__builtin_sub_overflow(head_dim, rope_dim, &nope) || nope < 0 || nope % 64 != 0)
      return op_error(std::string(op), "non-RoPE head width must be non-negative and divisible by 64");
    // 64 one-byte values and a scale byte per block; two bytes per rotary value.
    int64_t blocks = 0, rope = 0, width = 0;
    // For a head of 192 with 64 rotary values, nope is 128, so the width is 2 * 65 + 64 * 2 = 258.
    if (__builtin_mul_overflow(nope / 64, int64_t{65}, &blocks) ||
        __builtin_mul_overflow(rope_dim, int64_t{2}, &rope) || __builtin_add_overflow(blocks, rope, &width))
      return op_error(std::string(op), "FP8 cache width overflow");
    return std::pair{DataType::Uint8, width};
  }
  // The whole head is packed in this format; rope_dim is ignored.
  if (format == "fp4_e2m1_block32") return std::pair{DataType::Uint8, TARNEL_TRY(fp4_width(op, head_dim))};
  return op_error(std::string(op), cat("unsupported cache_format '", format, "'"));
}

ShapeResult<void> compressed_sparse_attention(InferenceContext& ctx) {
  const std::string op = ctx.op_type();
  const auto query = TARNEL_TRY(rank_shape(ctx, 0, 4));
  // Nothing is checked without a query type, so attribute errors surface only once that type is
  // known.
  if (!query) return {};
  const std::vector<DimExpr>& q = *query;
  const int64_t ratio = TARNEL_TRY(positive_attr(ctx, "compression_ratio"));
  if (ratio != 4 && ratio != 128) return op_error(op, cat("compression_ratio must be 4 or 128, got ", ratio));
  // The value is not used in any shape; the call only enforces that the attribute is present and
  // positive.
  TARNEL_TRY(positive_attr(ctx, "num_heads"));
  const int64_t head_dim = TARNEL_TRY(positive_attr(ctx, "head_dim"));
  const int64_t rope_dim = TARNEL_TRY(int_attr(ctx, "qk_rope_head_dim", 0));
  if (rope_dim < 0) return op_error(op, cat("qk_rope_head_dim must be non-negative, got ", rope_dim));
  // The default applies only when the attribute is absent. One that holds no text is an error.
  std::string format = "f32";
  if (const tarnel_ir::Attribute* a = ctx.node().attr("cache_format")) {
    auto text = a->as_str();
    if (!text) return op_error(op, "cache_format must be a string");
    format = std::string(*text);
  }
  // An unknown format or a width that does not fit its blocks fails here, for both ratios and
  // before any output is set.
  const auto [record_type, width] = TARNEL_TRY(stored_width(op, format, head_dim, rope_dim));

  // The compressed length follows the uncompressed one when that is known.
  std::optional<DimExpr> compressed;
  // Only a scalar whose value is a non-negative constant is used. The division rounds down: 1000
  // at ratio 128 gives 7.
  if (const ShapeData* len = ctx.inputs.size() > 9 ? ctx.input_data(9) : nullptr;
      len && len->dims.empty() && !len->ints.empty()) {
    if (auto v = len->ints[0].as_const(); v && *v >= 0) compressed = c(*v / ratio);
  }
  // Held in one variable so that each output using it gets the same symbol when the length is
  // unknown, and the axes still compare equal.
  const DimExpr clen = compressed ? *compressed : ctx.fresh_dim();
  const size_t outputs = ctx.output_count();
  const DataType qtype = DataType::Float32;

  if (ratio == 128) {
    ctx.set_output_type(0, TypeInfo{q, qtype});
    ctx.set_output_type(1, TypeInfo{{q[0], clen, c(width)}, record_type});
    // Outputs 0 and 1 have been set by the time this count fails, whereas the ratio 4 branch makes
    // its checks before setting anything.
    if (outputs != 3)
      return std::unexpected(
          ShapeInferError(ShapeInferError::InputCount{op, "exactly 3 outputs for compression_ratio=128", outputs}));
    ctx.set_output_type(2, TypeInfo{{q[0], c(128), c(2), c(head_dim)}, DataType::Float32});
    return {};
  }
  if (outputs != 5 && outputs != 6)
    return std::unexpected(
        ShapeInferError(ShapeInferError::InputCount{op, "5 or 6 outputs for compression_ratio=4", outputs}));
  // From here on record_type is Uint8 and width is the block format's byte width.
  if (format != "fp8_e4m3_block64") return op_error(op, "compression_ratio=4 requires cache_format='fp8_e4m3_block64'");
  const int64_t index_heads = TARNEL_TRY(positive_attr(ctx, "index_num_heads"));
  const int64_t index_dim = TARNEL_TRY(positive_attr(ctx, "index_head_dim"));
  const int64_t topk = TARNEL_TRY(positive_attr(ctx, "index_topk"));
  // The index width must be divisible by 32 whatever the cache format is: 128 gives 4 + 64 = 68.
  const int64_t index_width = TARNEL_TRY(fp4_width(op, index_dim));
  // Both doublings are done before the first output is set, so an overflow leaves the outputs
  // untouched.
  const int64_t head2 = TARNEL_TRY(doubled(ctx, "head_dim", head_dim));
  const int64_t index2 = TARNEL_TRY(doubled(ctx, "index_head_dim", index_dim));
  ctx.set_output_type(0, TypeInfo{q, qtype});
  ctx.set_output_type(1, TypeInfo{{q[0], clen, c(width)}, record_type});
  ctx.set_output_type(2, TypeInfo{{q[0], c(8), c(2), c(head2)}, DataType::Float32});
  ctx.set_output_type(3, TypeInfo{{q[0], clen, c(index_width)}, DataType::Uint8});
  ctx.set_output_type(4, TypeInfo{{q[0], c(8), c(2), c(index2)}, DataType::Float32});
  if (outputs == 6) {
    const auto cv = clen.as_const();
    // No more entries can be picked than exist: a length of 1000 compresses to 250, so a topk of
    // 512 yields 250. With a symbolic length the minimum has no polynomial form, hence the fresh
    // symbol.
    const DimExpr k = cv ? c(std::min(topk, *cv)) : ctx.fresh_dim();
    ctx.set_output_type(5, TypeInfo{{q[0], c(index_heads), q[1], k}, DataType::Int32});
  }
  return {};
}

ShapeResult<void> index_share(InferenceContext& ctx) {
  const auto a = TARNEL_TRY(rank_shape(ctx, 0, 4));
  if (!a) return {};
  // A shape returned by rank_shape implies that input_type(0) is not null, so it can be
  // dereferenced here.
  ctx.set_output_type(0, TypeInfo{*a, ctx.input_type(0)->dtype});
  // The remaining two outputs are typed only as a pair; with another output count the rule ends
  // with output 0 alone.
  if (ctx.output_count() != 3) return {};
  const auto b = TARNEL_TRY(rank_shape(ctx, 1, 4));
  if (!b) return {};
  DimExpr seq = (*b)[2];
  // The past length on axis 2 is added to the new one: s4 past entries and 1 new one give s4 + 1.
  if (const TypeInfo* past = ctx.input_type(3); past && past->rank() == 4) seq = DimExpr::add(past->shape[2], seq);
  const TypeInfo out{{(*b)[0], (*b)[1], seq, (*b)[3]}, ctx.input_type(1)->dtype};
  ctx.set_output_type(1, out);
  ctx.set_output_type(2, out);
  return {};
}

ShapeResult<void> sparse_kv_gather(InferenceContext& ctx) {
  TARNEL_TRY(require_outputs(ctx));
  const auto a = TARNEL_TRY(rank_shape(ctx, 0, 4));
  const auto b = TARNEL_TRY(rank_shape(ctx, 1, 4));
  // Both ranks have been checked by now, so a wrong rank on one input is reported even when the
  // other is unknown.
  if (!a || !b) return {};
  // Axis 2 of input 0 is replaced by the last two axes of input 1: [1, 8, 100, 64] with [1, 8, 10,
  // 16] gives [1, 8, 10, 16, 64].
  ctx.set_output_type(0, TypeInfo{{(*a)[0], (*a)[1], (*b)[2], (*b)[3], (*a)[3]}, ctx.input_type(0)->dtype});
  return {};
}

ShapeResult<void> varlen_attention(InferenceContext& ctx) {
  TARNEL_TRY(require_outputs(ctx));
  const auto q = TARNEL_TRY(rank_shape(ctx, 0, 3));
  const auto v = TARNEL_TRY(rank_shape(ctx, 2, 3));
  if (!q || !v) return {};
  // The query supplies the first two axes and the dtype, the value input the last axis.
  ctx.set_output_type(0, TypeInfo{{(*q)[0], (*q)[1], (*v)[2]}, ctx.input_type(0)->dtype});
  return {};
}

ShapeResult<void> linear_attention(InferenceContext& ctx) {
  // An absent head count reads as 0, which makes the test below skip output 0 instead of failing;
  // a count that is not an integer is an error.
  const int64_t q_heads = TARNEL_TRY(int_attr(ctx, "q_num_heads", 0));
  const int64_t kv_heads = TARNEL_TRY(int_attr(ctx, "kv_num_heads", 0));
  const TypeInfo* query = ctx.input_type(0);
  const TypeInfo* value = ctx.input_type(2);
  if (query && value && query->rank() == 3 && value->rank() == 3 && q_heads > 0 && kv_heads > 0) {
    // The value head width, widened to the larger head count.
    const DimExpr d =
        DimExpr::checked_div(value->shape[2], DimExpr::constant(kv_heads)).value_or(DimExpr::opaque_value());
    // With a value width of 512, 8 key/value heads and 16 query heads this is 64 * 16 = 1024. An
    // inexact division arrives as opaque and stays opaque through mul, so the output keeps rank 3
    // with an unusable last axis.
    DimExpr last = DimExpr::mul(d, DimExpr::constant(std::max(q_heads, kv_heads)));
    ctx.set_output_type(0, TypeInfo{{query->shape[0], query->shape[1], std::move(last)}, query->dtype});
  }
  // The state output is independent of the shape work above: it takes the type of the wired past
  // state even when output 0 stayed unknown.
  if (ctx.output_count() >= 2 && ctx.node_has_input(3))
    if (const TypeInfo* state = ctx.input_type(3)) ctx.set_output_type(1, *state);
  return {};
}

ShapeResult<void> causal_conv_with_state(InferenceContext& ctx) {
  const TypeInfo* x = ctx.input_type(0);
  if (x) ctx.set_output_type(0, *x);
  if (ctx.output_count() >= 2) {
    const TypeInfo* state = ctx.node_has_input(3) ? ctx.input_type(3) : nullptr;
    const TypeInfo* w = ctx.input_type(1);
    // A known past state decides the new state's type. Otherwise an input of [2, 16, 50] with a
    // weight of width 4 gives [2, 16, 3].
    if (state) {
      ctx.set_output_type(1, *state);
    } else if (x && x->rank() == 3 && w && w->rank() == 3) {
      // Without a past state the new one still holds the last K - 1 inputs of
      // each channel, K the weight's width, not the whole input.
      ctx.set_output_type(1, TypeInfo{{x->shape[0], x->shape[1], DimExpr::sub(w->shape[2], DimExpr::constant(1))},
                                      x->dtype});
    } else if (x) {
      ctx.set_output_type(1, *x);
    }
  }
  return {};
}

ShapeResult<void> gather_block_quantized(InferenceContext& ctx) {
  const int64_t axis = TARNEL_TRY(int_attr(ctx, "gather_axis", 0));
  const int64_t bits = TARNEL_TRY(int_attr(ctx, "bits", 4));
  // Another axis or a non-positive bit width leaves the output unknown; neither is reported as an
  // error.
  if (axis != 0 || bits <= 0) return {};
  const TypeInfo* data = ctx.input_type(0);
  const TypeInfo* indices = ctx.input_type(1);
  const TypeInfo* scales = ctx.input_type(2);
  // Rank 2 or more guarantees that at least one data axis is appended below, so out.back() is a
  // data axis and not one of the indices.
  if (!data || !indices || !scales || data->rank() < 2) return {};
  // How many logical values one stored element holds.
  int64_t per_element = 0;
  switch (data->dtype) {
    case DataType::Uint4:
    case DataType::Int4:
    case DataType::Float4E2M1:
    case DataType::Uint2:
    case DataType::Int2:
      // For these types the shape is taken to count logical values already, so the last axis must
      // not be widened.
      per_element = 1;
      break;
    default:
      // 4 bits give 2 values per element and 2 bits give 4. At 8 bits the result is 1 and above
      // that 0, both of which leave the last axis alone.
      per_element = bits <= 8 ? 8 / bits : 0;
  }
  std::vector<DimExpr> out = indices->shape;
  // Indices of [5] into Uint8 data of [100, 64] give [5, 64], which at 4 bits widens to [5, 128].
  out.insert(out.end(), data->shape.begin() + 1, data->shape.end());
  if (per_element >= 2) out.back() = DimExpr::mul(out.back(), DimExpr::constant(per_element));
  // The gathered values come out dequantized, so the dtype is that of the scales, not of the data.
  ctx.set_output_type(0, TypeInfo{std::move(out), scales->dtype});
  return {};
}

ShapeResult<void> single_output_takes_input_0_type(InferenceContext& ctx) {
  // The output count is checked first, so a wrong count is an error even when input 0 is unknown.
  TARNEL_TRY(require_outputs(ctx));
  return output_takes_input_0_type(ctx);
}

ShapeResult<void> output_takes_input_0_type(InferenceContext& ctx) {
  // Shape and dtype are copied together; an unknown input leaves the output unset.
  if (const TypeInfo* in = ctx.input_type(0)) ctx.set_output_type(0, *in);
  return {};
}

}  // namespace tarnel_shape_inference::handlers::custom_ops
