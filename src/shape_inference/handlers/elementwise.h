// Shape rules of the elementwise operators.
#pragma once

#include "shape_inference/context.h"

namespace tarnel_shape_inference::handlers::elementwise {

// Output 0 takes input 0's type (shape and element type); known values are
// not passed on.
ShapeResult<void> unary(InferenceContext& ctx);

}  // namespace tarnel_shape_inference::handlers::elementwise
