// Shape rules of the operators that produce or relabel data: Shape, Size,
// Constant, ConstantOfShape, Cast, CastLike, Identity, Dropout, EyeLike and
// the quantization operators. They are the main source of known values:
// Shape, Size, Constant and ConstantOfShape describe contents, Identity and
// integer Cast pass them on.
#pragma once

#include "shape_inference/context.h"

namespace tarnel_shape_inference::handlers::data_ops {

ShapeResult<void> shape(InferenceContext& ctx);
ShapeResult<void> size(InferenceContext& ctx);
ShapeResult<void> constant(InferenceContext& ctx);
ShapeResult<void> constant_of_shape(InferenceContext& ctx);
ShapeResult<void> cast(InferenceContext& ctx);
ShapeResult<void> cast_like(InferenceContext& ctx);
ShapeResult<void> identity(InferenceContext& ctx);
ShapeResult<void> dropout(InferenceContext& ctx);
ShapeResult<void> eye_like(InferenceContext& ctx);
ShapeResult<void> quantize_linear(InferenceContext& ctx);
ShapeResult<void> dequantize_linear(InferenceContext& ctx);
ShapeResult<void> dynamic_quantize_linear(InferenceContext& ctx);

// Checks that the scale (input 1) and zero point (input 2) fit input 0 for
// per-tensor, per-axis or (from opset 21) blocked quantization, where the
// extents are known.
ShapeResult<void> validate_quantization_granularity(const InferenceContext& ctx);

}  // namespace tarnel_shape_inference::handlers::data_ops
