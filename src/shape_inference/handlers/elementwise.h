// Shape rules of the elementwise operators: unary maps, two-input arithmetic
// (which also carries known small integer values, so computed shapes stay
// known), comparisons and logic, the Not-like predicates, the variadic
// Min/Max/Sum/Mean and Where. Unknown inputs never make them fail.
#pragma once

#include <optional>
#include <string_view>

#include "shape_inference/context.h"

namespace tarnel_shape_inference::handlers::elementwise {

// Output 0 takes input 0's type (shape and element type); known values are
// not passed on.
ShapeResult<void> unary(InferenceContext& ctx);
// Not, IsNaN, IsInf: input 0's shape, Bool.
ShapeResult<void> logical_not(InferenceContext& ctx);
// Comparisons and binary logic: the broadcast shape, Bool.
ShapeResult<void> boolean_binary(InferenceContext& ctx);
// The broadcast shape with input 0's element type, plus known values.
ShapeResult<void> binary(InferenceContext& ctx);
// The broadcast of every known input; known values for exactly two inputs.
ShapeResult<void> variadic(InferenceContext& ctx);
// The broadcast of condition, X and Y, with X's element type.
ShapeResult<void> where_op(InferenceContext& ctx);

// Known values of a two-input arithmetic result: element by element (a vector
// with a vector of the same length, or with a scalar, in either order) through
// binary_element; none when an input has no integer values or any element
// has no result.
std::optional<ShapeData> binary_shape_data(std::string_view op_type, const ShapeData* a, const ShapeData* b);

}  // namespace tarnel_shape_inference::handlers::elementwise
