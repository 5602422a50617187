// Shape rules of the operators that move, merge, split, insert or remove axes
// without touching values: Transpose, Reshape, Flatten, Squeeze, Unsqueeze,
// Expand, Col2Im and CenterCropPad.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "shape_inference/context.h"

namespace tarnel_shape_inference::handlers::movement {

ShapeResult<void> transpose(InferenceContext& ctx);
ShapeResult<void> reshape(InferenceContext& ctx);
ShapeResult<void> flatten(InferenceContext& ctx);
ShapeResult<void> squeeze_v1(InferenceContext& ctx);   // axes from the attribute
ShapeResult<void> squeeze_v13(InferenceContext& ctx);  // axes from input 1
ShapeResult<void> unsqueeze_v1(InferenceContext& ctx);
ShapeResult<void> unsqueeze_v13(InferenceContext& ctx);
ShapeResult<void> expand(InferenceContext& ctx);
ShapeResult<void> col2im(InferenceContext& ctx);
ShapeResult<void> center_crop_pad(InferenceContext& ctx);

// Shared bodies of both versions; no axes means "every extent 1" for Squeeze
// and "give up" for Unsqueeze.
ShapeResult<void> squeeze_common(InferenceContext& ctx, std::optional<std::vector<int64_t>> axes);
ShapeResult<void> unsqueeze_common(InferenceContext& ctx, std::optional<std::vector<int64_t>> axes);

}  // namespace tarnel_shape_inference::handlers::movement
