// Shape rules of DepthToSpace and SpaceToDepth over [N, C, H, W].
#pragma once

#include <cstdint>
#include <string_view>

#include "shape_inference/context.h"

namespace tarnel_shape_inference::handlers::movement {

ShapeResult<void> depth_to_space(InferenceContext& ctx);
ShapeResult<void> space_to_depth(InferenceContext& ctx);

// Input 0 when it is known: null when nothing is known, an error when its
// rank is not 4.
ShapeResult<const TypeInfo*> spatial_input(const InferenceContext& ctx, std::string_view op);
// The "blocksize" attribute, which must be positive.
ShapeResult<int64_t> blocksize(const InferenceContext& ctx, std::string_view op);

}  // namespace tarnel_shape_inference::handlers::movement
