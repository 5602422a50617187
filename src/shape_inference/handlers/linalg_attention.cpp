// The attention rules of the matrix-product family: head sizes come from exact
// division of hidden sizes by head counts, and the present key/value length is
// the past length plus this step's length.
#include <string>

#include "ir/text.h"
#include "ir/try.h"
#include "shape_inference/handlers/linalg.h"

namespace tarnel_shape_inference::handlers::linalg {

using tarnel_ir::cat;

namespace {

// A division without a result is not an error here: the extent becomes a fresh symbol and
// inference goes on. 768 over 12 heads gives 64.
DimExpr quotient_or_fresh(InferenceContext& ctx, const DimExpr& num, const DimExpr& den) {
  auto q = DimExpr::checked_div(num, den);
  return q ? std::move(*q) : ctx.fresh_dim();
}

// The type of V when it is known, else that of input 0.
DataType value_dtype(const InferenceContext& ctx) {
  // Input 0's type must be known before this is called, because the fallback reads it without a
  // check; the callers return early otherwise.
  const TypeInfo* v = ctx.inputs.size() > 2 ? ctx.input_type(2) : nullptr;
  return v ? v->dtype : ctx.input_type(0)->dtype;
}

// past[2] + length when the context has a rank-4 past at `index`.
DimExpr total_length(const InferenceContext& ctx, size_t index, const DimExpr& length) {
  // Axis 2 is the length in a [batch, heads, length, head size] past. A missing past, or one of
  // another rank, leaves just this step's length.
  const TypeInfo* past = ctx.input_type(index);
  if (past && past->rank() == 4) return DimExpr::add(past->shape[2], length);
  return length;
}

ShapeResult<void> kv_heads_missing() { return op_error("Attention", "3D inputs require the `kv_num_heads` attribute"); }

}  // namespace

// Reduces both input layouts to the same head counts, lengths and head sizes, then sets four
// outputs: result, present key, present value and scores. For Q=[2,10,64], K=V=[2,12,64], 8 heads
// on both sides and a past of length 5, the head size is 8 and the total 17, giving [2,10,64],
// [2,8,17,8] twice and [2,8,10,17].
ShapeResult<void> attention(InferenceContext& ctx) {
  const TypeInfo *tq = ctx.input_type(0), *tk = ctx.input_type(1), *tv = ctx.input_type(2);
  if (!tq || !tk || !tv) return {};
  // Shapes and element types are copied out first, so the type pointers are not used again once
  // outputs are being set.
  const std::vector<DimExpr> q = tq->shape, k = tk->shape, v = tv->shape;
  const DataType dtype = tq->dtype, vtype = value_dtype(ctx);
  if (q.size() != k.size() || q.size() != v.size() || (q.size() != 3 && q.size() != 4))
    return op_error("Attention",
                    cat("Q, K, V must all be rank 3 or 4 (got Q=", q.size(), ", K=", k.size(), ", V=", v.size(), ")"));
  const DimExpr& batch = q[0];
  DimExpr qh, kvh, seq, hq, hv, kv_len;
  // Rank 4 means the heads are already split out, so counts and sizes are read from the axes and
  // the head-count attributes are not consulted.
  if (q.size() == 4) {
    qh = q[1];
    seq = q[2];
    hq = q[3];
    kvh = k[1];
    kv_len = k[2];
    hv = v[3];
  } else {
    auto q_heads = ctx.attr_int("q_num_heads");
    if (!q_heads) return op_error("Attention", "3D inputs require the `q_num_heads` attribute");
    auto kv_heads = ctx.attr_int("kv_num_heads");
    if (!kv_heads) return kv_heads_missing();
    qh = DimExpr::constant(*q_heads);
    kvh = DimExpr::constant(*kv_heads);
    // The key head size is taken from Q, since the dot product needs both to be equal. V may have
    // a different width, so its head size is worked out separately.
    hq = quotient_or_fresh(ctx, q[2], qh);
    hv = quotient_or_fresh(ctx, v[2], kvh);
    seq = q[1];
    kv_len = k[1];
  }
  // Input 4 is the past key; its length also serves for the present value and the last axis of the
  // scores.
  const DimExpr total = total_length(ctx, 4, kv_len);
  // Rank-4 inputs keep the heads as an axis; rank-3 inputs get them merged back, so the last
  // extent is query heads times value head size.
  if (q.size() == 4)
    ctx.set_output_type(0, TypeInfo{{batch, qh, seq, hv}, dtype});
  else
    ctx.set_output_type(0, TypeInfo{{batch, seq, DimExpr::mul(qh, hv)}, dtype});
  ctx.set_output_type(1, TypeInfo{{batch, kvh, total, hq}, dtype});
  ctx.set_output_type(2, TypeInfo{{batch, kvh, total, hv}, vtype});
  ctx.set_output_type(3, TypeInfo{{batch, qh, seq, total}, dtype});
  return {};
}

// Q, K and V all come from one input through a single weight matrix, so hidden sizes are read from
// an attribute or from the weights' width. The result has V's hidden size; the present output,
// when requested, needs Q's to find the head size.
ShapeResult<void> msft_attention(InferenceContext& ctx) {
  const TypeInfo *ti = ctx.input_type(0), *tw = ctx.input_type(1);
  if (!ti || !tw) return {};
  const std::vector<DimExpr> in = ti->shape, w = tw->shape;
  const DataType dtype = ti->dtype;
  if (in.size() != 3 || w.size() != 2)
    return op_error("Attention", cat("input must be rank 3 and weights rank 2 (got input=", in.size(),
                                     ", weights=", w.size(), ")"));
  auto heads = ctx.attr_int("num_heads");
  if (!heads) return op_error("Attention", "missing required `num_heads` attribute");
  const DimExpr nh = DimExpr::constant(*heads);
  DimExpr q_hidden, v_hidden;
  if (auto sizes = ctx.attr_ints("qkv_hidden_sizes")) {
    if (sizes->size() != 3)
      return op_error("Attention", cat("qkv_hidden_sizes must contain 3 elements, got ", sizes->size()));
    // The entries are in Q, K, V order. K's is not needed, as its head size must equal Q's.
    q_hidden = DimExpr::constant((*sizes)[0]);
    v_hidden = DimExpr::constant((*sizes)[2]);
  } else {
    // Without the attribute the weights hold three equal parts side by side: a width of 2304 gives
    // 768 each.
    q_hidden = v_hidden = quotient_or_fresh(ctx, w[1], DimExpr::constant(3));
  }
  ctx.set_output_type(0, TypeInfo{{in[0], in[1], v_hidden}, dtype});
  // The head size and total length matter only to the present output, so the work stops here when
  // the node has none.
  if (ctx.output_count() < 2) return {};
  const DimExpr head_size = quotient_or_fresh(ctx, q_hidden, nh);
  DimExpr total = in[1];
  const TypeInfo* past = ctx.input_type(4);
  // This past holds keys and values stacked in one rank-5 tensor, [2, batch, heads, length, head
  // size], which puts the length at axis 3 instead of 2.
  if (past && past->rank() == 5) {
    const DimExpr& past_len = past->shape[3];
    // With a shared buffer the present has the past's full length, not a sum. Otherwise constants
    // are added, so 5 and 1 give 6, while a symbolic length gives a fresh symbol instead of the
    // symbolic sum that total_length builds.
    if (ctx.attr_int("past_present_share_buffer").value_or(0) != 0)
      total = past_len;
    else if (past_len.is_const() && in[1].is_const())
      total = DimExpr::add(past_len, in[1]);
    else
      total = ctx.fresh_dim();
  }
  ctx.set_output_type(1, TypeInfo{{DimExpr::constant(2), in[0], nh, total, head_size}, dtype});
  return {};
}

// The query must be rank 3, but key and value may be rank 3 or already split into heads, as in
// cross-attention on precomputed tensors. One num_heads covers all three.
ShapeResult<void> multi_head_attention(InferenceContext& ctx) {
  const TypeInfo *tq = ctx.input_type(0), *tk = ctx.input_type(1), *tv = ctx.input_type(2);
  if (!tq || !tk || !tv) return {};
  const std::vector<DimExpr> q = tq->shape, k = tk->shape, v = tv->shape;
  const DataType dtype = tq->dtype, vtype = value_dtype(ctx);
  if (q.size() != 3)
    return op_error("MultiHeadAttention",
                    cat("query must be rank 3 `(batch, sequence, hidden)`; packed-QKV layouts are unsupported (got rank ",
                        q.size(), ")"));
  if (k.size() != v.size() || (k.size() != 3 && k.size() != 4))
    return op_error("MultiHeadAttention",
                    cat("key and value must both be rank 3 `(batch, kv_sequence, hidden)` or rank 4 "
                        "`(batch, num_heads, kv_sequence, head_size)` (got key=",
                        k.size(), ", value=", v.size(), ")"));
  auto heads = ctx.attr_int("num_heads");
  if (!heads) return op_error("MultiHeadAttention", "missing required `num_heads` attribute");
  const DimExpr nh = DimExpr::constant(*heads);
  const DimExpr &batch = q[0], &seq = q[1];
  DimExpr hq, hv, v_hidden, kv_len;
  if (k.size() == 4) {
    hq = k[3];
    // Split values are merged again for the result: 8 heads of size 64 give a hidden size of 512.
    v_hidden = DimExpr::mul(nh, v[3]);
    hv = v[3];
    kv_len = k[2];
  } else {
    hq = quotient_or_fresh(ctx, k[2], nh);
    hv = quotient_or_fresh(ctx, v[2], nh);
    v_hidden = v[2];
    kv_len = k[1];
  }
  // The past key is input 6 for this operator, against input 4 in the ONNX rule above.
  const DimExpr total = total_length(ctx, 6, kv_len);
  ctx.set_output_type(0, TypeInfo{{batch, seq, v_hidden}, dtype});
  ctx.set_output_type(1, TypeInfo{{batch, nh, total, hq}, dtype});
  ctx.set_output_type(2, TypeInfo{{batch, nh, total, hv}, vtype});
  ctx.set_output_type(3, TypeInfo{{batch, nh, seq, total}, dtype});
  return {};
}

// Runs the shape rule twice, first for Q times transposed K, then for the scores times V.
// Q=[2,8,10,64] and K=V=[2,8,12,64] give scores [2,8,10,12] and a result of [2,8,10,64].
ShapeResult<void> fused_attention(InferenceContext& ctx) {
  const TypeInfo *tq = ctx.input_type(0), *tk = ctx.input_type(1), *tv = ctx.input_type(2);
  if (!tq || !tk || !tv) return {};
  const std::vector<DimExpr> q = tq->shape, v = tv->shape;
  std::vector<DimExpr> k = tk->shape;
  const DataType dtype = tq->dtype;
  // A nonzero k_transposed says K already arrives with its last two axes swapped, so the swap is
  // done only when the flag is absent or zero.
  if (ctx.attr_int("k_transposed").value_or(0) == 0 && k.size() >= 2) std::swap(k[k.size() - 1], k[k.size() - 2]);
  auto scores = TARNEL_TRY(matmul_shape(ctx, q, k, "FusedAttention"));
  auto out = TARNEL_TRY(matmul_shape(ctx, scores, v, "FusedAttention"));
  ctx.set_output_type(0, TypeInfo{std::move(out), dtype});
  return {};
}

}  // namespace tarnel_shape_inference::handlers::linalg
