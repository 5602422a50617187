// Shape rules of the elementwise operators.
#pragma once

#include <optional>
#include <string_view>

#include "shape_inference/context.h"

namespace tarnel_shape_inference::handlers::elementwise {

// Output 0 takes input 0's type (shape and element type); known values are
// not passed on.
ShapeResult<void> unary(InferenceContext& ctx);

// Known values of a two-input arithmetic result: element by element (a vector
// with a vector of the same length, or with a scalar, in either order) through
// binary_element; none when an input has no integer values or any element
// has no result.
std::optional<ShapeData> binary_shape_data(std::string_view op_type, const ShapeData* a, const ShapeData* b);

}  // namespace tarnel_shape_inference::handlers::elementwise
