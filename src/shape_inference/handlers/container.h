// Shape rules of the ONNX sequence operators. A sequence value is described
// by its ValueType: a sequence of tensors whose element type may or may not
// have a known shape.
#pragma once

#include "shape_inference/context.h"

namespace tarnel_shape_inference {
class InferenceRegistry;
}

namespace tarnel_shape_inference::handlers::container {

// Adds the eight sequence rules (all since 11).
void register_handlers(InferenceRegistry& registry);

ShapeResult<void> sequence_empty(InferenceContext& ctx);
ShapeResult<void> sequence_construct(InferenceContext& ctx);
ShapeResult<void> sequence_length(InferenceContext& ctx);
ShapeResult<void> sequence_at(InferenceContext& ctx);
ShapeResult<void> sequence_insert(InferenceContext& ctx);
ShapeResult<void> sequence_erase(InferenceContext& ctx);
ShapeResult<void> split_to_sequence(InferenceContext& ctx);
ShapeResult<void> concat_from_sequence(InferenceContext& ctx);

}  // namespace tarnel_shape_inference::handlers::container
