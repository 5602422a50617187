// Shape rules of Split, Gather, GatherElements and GatherND. Gather also
// picks known values along axis 0 (single dimensions out of a Shape output,
// say); Split decides each output's extent from attributes, a constant split
// input or an even division, and mints a symbol where it cannot know it.
#pragma once

#include "shape_inference/context.h"

namespace tarnel_shape_inference::handlers::movement::split_gather {

ShapeResult<void> split(InferenceContext& ctx);
ShapeResult<void> gather(InferenceContext& ctx);
ShapeResult<void> gather_elements(InferenceContext& ctx);
ShapeResult<void> gather_nd(InferenceContext& ctx);

}  // namespace tarnel_shape_inference::handlers::movement::split_gather
