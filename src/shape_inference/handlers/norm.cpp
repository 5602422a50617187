/*
 * Binds normalization, reduction and attention operators to shape rules and implements those
 * rules, mostly by copying the type of input 0 and changing a few extents. Many operators share a
 * rule, so an edit to one rule reaches every name registered for it. The layer normalization rules
 * build their extra outputs through the statistics helper. Both that path and reduce send axis
 * numbers through clamp_axis, which lets them index the shape without further range tests.
 */
#include "shape_inference/handlers/norm.h"

#include <algorithm>
#include <vector>

#include "shape_inference/handlers/elementwise.h"
#include "shape_inference/handlers/movement/common.h"
#include "shape_inference/registry.h"
#include "shape_inference/rule_util.h"

namespace tarnel_shape_inference::handlers::norm {

void register_handlers(InferenceRegistry& registry) {
  registry.register_handler("", "LayerNormalization", 1, layer_norm);
  registry.register_handler("com.microsoft", "LayerNormalization", 1, layer_norm);
  registry.register_handler("com.microsoft", "SkipLayerNormalization", 1, skip_layer_norm);
  registry.register_handler("com.microsoft", "SkipSimplifiedLayerNormalization", 1, skip_simplified_layer_norm);
  registry.register_handler("com.microsoft", "SimplifiedLayerNormalization", 1, layer_norm);
  registry.register_handler("", "SimplifiedLayerNormalization", 1, layer_norm);
  // The name rotary_embedding is an alias of same_type, so these operators get a plain copy of the
  // type of input 0 on output 0, and their other outputs stay unset.
  registry.register_handler("", "Softmax", 1, rotary_embedding);
  registry.register_handler("", "LogSoftmax", 1, rotary_embedding);
  for (uint64_t since : {9, 14, 15}) registry.register_handler("", "BatchNormalization", since, rotary_embedding);
  registry.register_handler("", "InstanceNormalization", 6, rotary_embedding);
  registry.register_handler("", "LRN", 1, elementwise::unary);
  registry.register_handler("", "MeanVarianceNormalization", 9, elementwise::unary);
  registry.register_handler("", "RMSNormalization", 23, rms_norm);
  registry.register_handler("", "RotaryEmbedding", 23, rotary_embedding);
  registry.register_handler("com.microsoft", "GroupQueryAttention", 1, group_query_attention);
  for (const char* op : {"ReduceMean", "ReduceSum", "ReduceMax", "ReduceMin", "ReduceProd", "ReduceL1", "ReduceL2",
                         "ReduceLogSum", "ReduceLogSumExp", "ReduceSumSquare"})
    registry.register_handler("", op, 1, reduce);
}

ShapeResult<void> same_type(InferenceContext& ctx) {
  if (const TypeInfo* in = ctx.input_type(0)) ctx.set_output_type(0, *in);
  return {};
}

namespace {

// Input 0's shape with every axis from `from` on replaced by 1.
TypeInfo statistics(const TypeInfo& in, size_t from) {
  TypeInfo out = in;
  // The rank is kept: [2, 3, 4] with from = 1 gives [2, 1, 1]. A from at or past the rank changes
  // nothing.
  for (size_t i = from; i < out.shape.size(); ++i) out.shape[i] = DimExpr::constant(1);
  return out;
}

// A negative axis has the rank (at least 1) added, then the axis is clamped
// into range: these rules accept any axis.
size_t clamp_axis(int64_t axis, size_t rank) {
  // Counting rank 0 as 1 keeps the upper bound of the clamp at 0, because std::clamp needs an
  // upper bound that is not below the lower one. At rank 3, axis -1 gives 2, axis -7 gives -4 and
  // then 0, and axis 9 gives 2.
  const i128 r = static_cast<i128>(std::max<size_t>(rank, 1));
  i128 a = axis < 0 ? axis + r : axis;
  return static_cast<size_t>(std::clamp<i128>(a, 0, r - 1));
}

}  // namespace

// Output 0 repeats the input type, and outputs 1 and 2 have 1 from the normalized axis on. Input
// [2, 3, 4] with the default axis -1 gives [2, 3, 1] for both.
ShapeResult<void> layer_norm(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  // The copy keeps the statistics independent of anything set_output_type does to the context.
  const TypeInfo type = *in;
  ctx.set_output_type(0, type);
  const TypeInfo stats = statistics(type, clamp_axis(ctx.attr_int("axis").value_or(-1), type.rank()));
  ctx.set_output_type(1, stats);
  ctx.set_output_type(2, stats);
  return {};
}

ShapeResult<void> skip_layer_norm(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  const TypeInfo type = *in;
  ctx.set_output_type(0, type);
  // Only the last axis is collapsed and no axis attribute is read. The test for rank 0 keeps the
  // unsigned rank - 1 from wrapping around.
  const TypeInfo stats = statistics(type, type.rank() == 0 ? 0 : type.rank() - 1);
  ctx.set_output_type(1, stats);
  ctx.set_output_type(2, stats);
  ctx.set_output_type(3, type);
  return {};
}

ShapeResult<void> skip_simplified_layer_norm(InferenceContext& ctx) { return skip_layer_norm(ctx); }

ShapeResult<void> rms_norm(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  const TypeInfo* scale = ctx.input_type(1);
  // The element type comes from the scale and not from input 0, so both types must be known before
  // the output is set.
  if (in && scale) ctx.set_output_type(0, TypeInfo{in->shape, scale->dtype});
  return {};
}

// Flags the axes to reduce and then rebuilds the shape in axis order. Input [2, 3, 4] with axes
// [1] gives [2, 1, 4] with keepdims and [2, 4] without. An axes attribute takes precedence over
// input 1.
ShapeResult<void> reduce(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  const size_t r = in->rank();
  const bool keepdims = ctx.attr_int("keepdims").value_or(1) != 0;
  const bool noop_with_empty_axes = ctx.attr_int("noop_with_empty_axes").value_or(0) != 0;
  std::optional<std::vector<int64_t>> axes = ctx.attr_ints("axes");
  if (!axes && ctx.inputs.size() >= 2) axes = movement::const_ints(ctx, 1);
  // Without this exit, unknown axes would look like absent ones and would count as a reduction
  // over every axis.
  if (!axes && ctx.node_has_input(1)) return {};  // axes wired but not known
  // No axes, given as an empty list or not given at all, reduce nothing
  // under noop_with_empty_axes and every axis without it.
  if (!axes || axes->empty()) {
    if (noop_with_empty_axes) {
      ctx.set_output_type(0, *in);
      return {};
    }
    // Dropping the empty list makes !axes true below, so every flag starts out set; a kept empty
    // list would reduce nothing.
    axes.reset();
  }
  std::vector<bool> reduced(r, !axes);
  // At rank 0 the clamped axis would be 0 and would index an empty vector, hence the test on r.
  // Repeated axes just set the same flag again.
  if (axes && r > 0)
    for (int64_t a : *axes) reduced[clamp_axis(a, r)] = true;
  std::vector<DimExpr> out;
  for (size_t i = 0; i < r; ++i) {
    if (!reduced[i])
      out.push_back(in->shape[i]);
    else if (keepdims)
      out.push_back(DimExpr::constant(1));
  }
  ctx.set_output_type(0, TypeInfo{std::move(out), in->dtype});
  return {};
}

// Output 0 has the shape of the query, with a corrected last extent for packed input. Outputs 1
// and 2 share one shape: batch, key/value heads, length, head size.
ShapeResult<void> group_query_attention(InferenceContext& ctx) {
  const TypeInfo* query = ctx.input_type(0);
  const auto heads = ctx.attr_int("num_heads"), kv_heads = ctx.attr_int("kv_num_heads");
  if (!query || query->rank() != 3 || !heads || !kv_heads || *heads <= 0 || *kv_heads <= 0) return {};
  TypeInfo out = *query;
  std::optional<DimExpr> head_size;
  if (!ctx.node_has_input(1)) {
    // Packed QKV: the hidden axis holds num_heads + 2 * kv_num_heads heads.
    const i128 packed = static_cast<i128>(*heads) + 2 * static_cast<i128>(*kv_heads);
    // With 8 heads, 2 key/value heads and a hidden extent of 96, packed is 12, the head size 8 and
    // the last output extent 64. The sum is formed in 128 bits and tested before it is narrowed.
    if (packed <= kMaxExtent) head_size = DimExpr::checked_div(query->shape[2], DimExpr::constant(static_cast<int64_t>(packed)));
    if (!head_size) head_size = DimExpr::opaque_value();
    out.shape[2] = DimExpr::mul(*head_size, DimExpr::constant(*heads));
  } else {
    const TypeInfo* key = ctx.input_type(1);
    if (!key || key->rank() != 3) return {};
    // In this branch head_size matters only for outputs 1 and 2, since output 0 keeps the query's
    // shape.
    head_size = DimExpr::checked_div(key->shape[2], DimExpr::constant(*kv_heads));
    if (!head_size) head_size = DimExpr::opaque_value();
  }
  ctx.set_output_type(0, out);
  if (ctx.output_count() < 2) return {};
  std::optional<int64_t> total, past;
  if (ctx.inputs.size() > 6) {
    const ShapeData* t = ctx.input_data(6);
    if (t && t->dims.empty() && !t->ints.empty()) total = t->ints[0].as_const();
  }
  if (const TypeInfo* pk = ctx.input_type(3); pk && pk->rank() == 4) past = pk->shape[2].as_const();
  // A past length of 32 with a total of 5 gives 32, so a longer past keeps its length. If either
  // is unknown, one fresh symbol serves both outputs, because they are set from the same present
  // value.
  DimExpr length = total && past ? DimExpr::constant(std::max(*total, *past)) : ctx.fresh_dim();
  TypeInfo present{{out.shape[0], DimExpr::constant(*kv_heads), std::move(length), std::move(*head_size)}, out.dtype};
  ctx.set_output_type(1, present);
  ctx.set_output_type(2, std::move(present));
  return {};
}

}  // namespace tarnel_shape_inference::handlers::norm
