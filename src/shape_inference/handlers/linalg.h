// Shape rules of the matrix products (MatMul, Gemm, QLinearMatMul, Det, the
// fused and block-quantized products) and of the attention operators built on
// them, with the family's registration.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "shape_inference/context.h"

namespace tarnel_shape_inference {
class InferenceRegistry;
}

namespace tarnel_shape_inference::handlers::linalg {

// Adds the family's 13 rows (matrix products and four attention rules).
void register_handlers(InferenceRegistry& registry);

ShapeResult<void> matmul(InferenceContext& ctx);
ShapeResult<void> qlinear_matmul(InferenceContext& ctx);
ShapeResult<void> gemm(InferenceContext& ctx);
ShapeResult<void> det(InferenceContext& ctx);
ShapeResult<void> quantized_matmul(InferenceContext& ctx);  // MatMulNBits, BlockQuantizedMatMul
ShapeResult<void> fused_matmul(InferenceContext& ctx);
ShapeResult<void> fused_matmul_bias(InferenceContext& ctx);
ShapeResult<void> fused_gemm(InferenceContext& ctx);

ShapeResult<void> attention(InferenceContext& ctx);       // ONNX Attention
ShapeResult<void> msft_attention(InferenceContext& ctx);  // com.microsoft Attention
ShapeResult<void> multi_head_attention(InferenceContext& ctx);
ShapeResult<void> fused_attention(InferenceContext& ctx);

// Batched matrix-product shape with NumPy matmul semantics: rank-1 operands
// are promoted and their added axis dropped again; batch axes broadcast.
ShapeResult<std::vector<DimExpr>> matmul_shape(InferenceContext& ctx, std::span<const DimExpr> a,
                                               std::span<const DimExpr> b, std::string_view op);
// FusedMatMul's operand rearrangement: trans swaps the two matrix axes;
// trans_batch moves the leading axis behind the batch axes.
std::vector<DimExpr> apply_fused_trans(std::span<const DimExpr> d, bool trans, bool trans_batch);

}  // namespace tarnel_shape_inference::handlers::linalg
