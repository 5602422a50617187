// Shape rules of Concat and Slice. Both carry known values forward, so that a
// shape computed by Shape -> Slice -> Concat -> Reshape stays known.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "shape_inference/context.h"

namespace tarnel_shape_inference::handlers::movement {

ShapeResult<void> concat(InferenceContext& ctx);
ShapeResult<void> slice(InferenceContext& ctx);

// The known integer values of the given inputs joined into one vector; none
// when one of them has no known values.
std::optional<ShapeData> concat_shape_data(std::span<const NodeIo> inputs, std::span<const size_t> positions);

// Slice's axis lists: each axis normalized and distinct, or the implicit 0..count.
ShapeResult<std::vector<size_t>> checked_unique_axes(std::span<const int64_t> axes, size_t rank);
ShapeResult<std::vector<size_t>> checked_default_axes(size_t count, size_t rank);

}  // namespace tarnel_shape_inference::handlers::movement
