// Shape rules of Resize (opset 10 and 11+). Extents from a scale are the floor
// of the exact product of the extent and the stored double (no floating-point
// multiply); extents from a preserved aspect ratio round half up from an
// exact fraction.
#pragma once

#include <cstdint>
#include <span>

#include "shape_inference/context.h"

namespace tarnel_shape_inference::handlers::movement {

ShapeResult<void> resize(InferenceContext& ctx);
ShapeResult<void> resize_v10(InferenceContext& ctx);

ShapeResult<int64_t> resize_extent_from_scale(int64_t extent, double scale);
// round_half_up(a * b / c); c must not be 0.
ShapeResult<int64_t> resize_extent_from_ratio(int64_t a, int64_t b, int64_t c);

// An input typed as a vector of known length 0: a scales or sizes input that
// is wired but deliberately empty.
bool known_empty_vector(std::span<const NodeIo> inputs, size_t position);

// Shortest decimal text of a double that reads back the same, never with an
// exponent; "NaN", "inf", "-inf".
std::string plain_decimal(double value);

}  // namespace tarnel_shape_inference::handlers::movement
