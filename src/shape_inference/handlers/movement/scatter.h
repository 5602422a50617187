// Shape rules of the scatter operators (Scatter/ScatterElements, ScatterND,
// TensorScatter) and Trilu: the output keeps the data's type; the rules check
// the ranks and the extents they can see.
#pragma once

#include "shape_inference/context.h"

namespace tarnel_shape_inference::handlers::movement::scatter {

ShapeResult<void> scatter_elements(InferenceContext& ctx);
ShapeResult<void> scatter_nd(InferenceContext& ctx);
ShapeResult<void> tensor_scatter(InferenceContext& ctx);
ShapeResult<void> trilu(InferenceContext& ctx);

}  // namespace tarnel_shape_inference::handlers::movement::scatter
