// Shape rules of Tile, Range and CumSum. Tile is on the host binding's compute
// path, where every extent and the repeats are known, so its constant
// arithmetic and overflow check decide real output shapes.
#pragma once

#include "shape_inference/context.h"

namespace tarnel_shape_inference::handlers::sequence {

ShapeResult<void> tile(InferenceContext& ctx);
ShapeResult<void> range(InferenceContext& ctx);
ShapeResult<void> cum_sum(InferenceContext& ctx);

}  // namespace tarnel_shape_inference::handlers::sequence
