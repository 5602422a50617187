/*
 * Infers the result types of matrix products, mostly through matmul_shape. The usual path copies
 * the two operand shapes with operands(), rearranges them if the operator has transpose flags, and
 * passes them to matmul_shape, whose errors carry the operator name it was given. Gemm, Det and
 * the block-quantized product derive their shapes directly. A rule that lacks a type it needs
 * returns success with the output unset.
 */
#include "shape_inference/handlers/linalg.h"

#include <string>

#include "ir/text.h"
#include "ir/try.h"
#include "shape_inference/registry.h"

namespace tarnel_shape_inference::handlers::linalg {

using tarnel_ir::cat;

void register_handlers(InferenceRegistry& registry) {
  registry.register_handler("", "MatMul", 1, matmul);
  registry.register_handler("", "QLinearMatMul", 10, qlinear_matmul);
  registry.register_handler("", "Gemm", 1, gemm);
  registry.register_handler("", "Det", 11, det);
  // This and the next row share one rule, since both operators take their output width from the N
  // attribute.
  registry.register_handler("pkg.vorq", "BlockQuantizedMatMul", 1, quantized_matmul);
  registry.register_handler("com.microsoft", "MatMulNBits", 1, quantized_matmul);
  registry.register_handler("com.microsoft", "FusedMatMul", 1, fused_matmul);
  registry.register_handler("com.microsoft", "FusedMatMulBias", 1, fused_matmul_bias);
  registry.register_handler("com.microsoft", "FusedGemm", 1, fused_gemm);
  registry.register_handler("com.microsoft", "FusedAttention", 1, fused_attention);
  // The two Attention rows name different operators that share a name; the domain keeps them
  // apart, and each has its own input layout and rule.
  registry.register_handler("", "Attention", 23, attention);
  registry.register_handler("com.microsoft", "Attention", 1, msft_attention);
  registry.register_handler("com.microsoft", "MultiHeadAttention", 1, multi_head_attention);
}

// Works on promoted copies and uses the original ranks to decide which matrix axes to keep. With
// a=[3] and b=[5,3,4], a becomes [1,3], the 3s match, the batch part is [5], the added row axis is
// left out, and the result is [5,4]. Two rank-1 operands give a scalar.
ShapeResult<std::vector<DimExpr>> matmul_shape(InferenceContext& ctx, std::span<const DimExpr> a,
                                               std::span<const DimExpr> b, std::string_view op) {
  // Rank 0 must be refused first: after promotion both copies then have at least two axes, which
  // the size() - 2 indexing below relies on.
  if (a.empty() || b.empty()) return op_error(std::string(op), "operands must have rank ≥ 1");
  const DimExpr one = DimExpr::constant(1);
  std::vector<DimExpr> pa(a.begin(), a.end()), pb(b.begin(), b.end());
  // A rank-1 left operand becomes a row and a rank-1 right operand a column, so its only axis is
  // the contracted one in both cases.
  if (a.size() == 1) pa.insert(pa.begin(), one);
  if (b.size() == 1) pb.push_back(one);
  // The contraction is checked only when both extents are constants; a symbolic extent is accepted
  // against anything.
  const auto ka = pa.back().as_const(), kb = pb[pb.size() - 2].as_const();
  if (ka && kb && *ka != *kb) return op_error(std::string(op), cat("contraction mismatch: ", *ka, " vs ", *kb));
  std::vector<DimExpr> out = TARNEL_TRY(ctx.broadcast(std::span(pa).first(pa.size() - 2), std::span(pb).first(pb.size() - 2)));
  if (a.size() != 1) out.push_back(pa[pa.size() - 2]);
  if (b.size() != 1) out.push_back(pb.back());
  return out;
}

// With d=[a,b,c,e], trans_batch gives [b,c,a,e], and adding trans gives [b,c,e,a]. On a rank-2
// operand trans_batch changes nothing, because there are no batch axes to move past.
std::vector<DimExpr> apply_fused_trans(std::span<const DimExpr> d, bool trans, bool trans_batch) {
  const size_t r = d.size();
  // Below rank 2 there is no pair of matrix axes, so both flags are ignored.
  if (r < 2) return {d.begin(), d.end()};
  std::vector<DimExpr> out;
  DimExpr row, col = d[r - 1];
  if (trans_batch) {
    out.assign(d.begin() + 1, d.end() - 1);
    row = d[0];
  } else {
    out.assign(d.begin(), d.end() - 2);
    row = d[r - 2];
  }
  if (trans) std::swap(row, col);
  out.push_back(std::move(row));
  out.push_back(std::move(col));
  return out;
}

namespace {

bool flag(const InferenceContext& ctx, const char* name) { return ctx.attr_int(name).value_or(0) != 0; }

// The operands of a two-input product and the result's element type; empty
// when either operand is unknown.
struct Operands {
  // The shapes are held as copies, so they do not depend on the context's type storage while a
  // rule goes on to change the context.
  std::vector<DimExpr> a, b;
  DataType dtype;
};

// b_index is the position of the second operand, which is not 1 when quantization parameters sit
// between the two. The element type is the first operand's.
std::optional<Operands> operands(const InferenceContext& ctx, size_t b_index) {
  const TypeInfo* a = ctx.input_type(0);
  const TypeInfo* b = ctx.input_type(b_index);
  if (!a || !b) return std::nullopt;
  return Operands{a->shape, b->shape, a->dtype};
}

ShapeResult<void> plain_product(InferenceContext& ctx, std::string_view op) {
  auto in = operands(ctx, 1);
  if (!in) return {};
  auto shape = TARNEL_TRY(matmul_shape(ctx, in->a, in->b, op));
  ctx.set_output_type(0, TypeInfo{std::move(shape), in->dtype});
  return {};
}

}  // namespace

ShapeResult<void> matmul(InferenceContext& ctx) { return plain_product(ctx, "MatMul"); }
ShapeResult<void> fused_matmul_bias(InferenceContext& ctx) { return plain_product(ctx, "FusedMatMulBias"); }
ShapeResult<void> fused_gemm(InferenceContext& ctx) { return plain_product(ctx, "FusedGemm"); }

ShapeResult<void> qlinear_matmul(InferenceContext& ctx) {
  // The inputs are A, its scale and zero point, then B at 3 with its own pair, then the output
  // scale and zero point at 6 and 7.
  auto in = operands(ctx, 3);
  const TypeInfo* zero_point = ctx.input_type(7);
  // The output's element type is that of its zero point, so without input 7 no type can be set
  // even when the shape is known.
  if (!in || !zero_point) return {};
  auto shape = TARNEL_TRY(matmul_shape(ctx, in->a, in->b, "QLinearMatMul"));
  ctx.set_output_type(0, TypeInfo{std::move(shape), zero_point->dtype});
  return {};
}

ShapeResult<void> fused_matmul(InferenceContext& ctx) {
  auto in = operands(ctx, 1);
  if (!in) return {};
  // Rearranging comes before matmul_shape, so the contraction check and the batch broadcast see
  // the axes in their final order.
  auto a = apply_fused_trans(in->a, flag(ctx, "transA"), flag(ctx, "transBatchA"));
  auto b = apply_fused_trans(in->b, flag(ctx, "transB"), flag(ctx, "transBatchB"));
  auto shape = TARNEL_TRY(matmul_shape(ctx, a, b, "FusedMatMul"));
  ctx.set_output_type(0, TypeInfo{std::move(shape), in->dtype});
  return {};
}

ShapeResult<void> gemm(InferenceContext& ctx) {
  auto in = operands(ctx, 1);
  if (!in) return {};
  if (in->a.size() != 2) return rank_error("Gemm", 0, in->a.size(), "Gemm operands must be rank-2");
  if (in->b.size() != 2) return rank_error("Gemm", 1, in->b.size(), "Gemm operands must be rank-2");
  // Only the outer extents survive: A=[2,3] and B=[5,3] with transB set give [2,5].
  DimExpr m = flag(ctx, "transA") ? in->a[1] : in->a[0];
  DimExpr n = flag(ctx, "transB") ? in->b[0] : in->b[1];
  ctx.set_output_type(0, TypeInfo{{std::move(m), std::move(n)}, in->dtype});
  return {};
}

ShapeResult<void> det(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  if (in->rank() < 2) return rank_error("Det", 0, in->rank(), "expected [*, M, M]");
  // Dropping the two matrix axes turns [4,3,3] into [4]; a single matrix gives a scalar.
  ctx.set_output_type(0, TypeInfo{{in->shape.begin(), in->shape.end() - 2}, in->dtype});
  return {};
}

// Needs only the activation's type and the attribute N: [2,7,64] with N=32 gives [2,7,32]. A
// missing N is reported only once the activation's type is known.
ShapeResult<void> quantized_matmul(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  auto n = ctx.attr_int("N");
  if (!n) return attribute_error(ctx.op_type(), "N");
  if (in->rank() == 0) return rank_error(ctx.op_type(), 0, 0, "activation input must have rank ≥ 1");
  TypeInfo out = *in;
  out.shape.back() = DimExpr::constant(*n);
  ctx.set_output_type(0, std::move(out));
  return {};
}

}  // namespace tarnel_shape_inference::handlers::linalg
