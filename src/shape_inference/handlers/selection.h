// Shape rules of the selection operators: ArgMax, ArgMin, TopK, Unique,
// OneHot, Compress, NonZero and NonMaxSuppression. Data-dependent extents
// (how many elements are selected) become fresh symbols.
#pragma once

#include <cstdint>

#include "shape_inference/context.h"

namespace tarnel_shape_inference {
class InferenceRegistry;
}

namespace tarnel_shape_inference::handlers::selection {

// Adds the family's 19 rows.
void register_handlers(InferenceRegistry& registry);

ShapeResult<void> arg_reduce(InferenceContext& ctx);
ShapeResult<void> top_k_v1(InferenceContext& ctx);   // K from the attribute "k"
ShapeResult<void> top_k_v10(InferenceContext& ctx);  // K from input 1
ShapeResult<void> top_k(InferenceContext& ctx, bool k_known, int64_t k);
ShapeResult<void> non_zero(InferenceContext& ctx);
ShapeResult<void> non_max_suppression(InferenceContext& ctx);
ShapeResult<void> one_hot(InferenceContext& ctx);
ShapeResult<void> compress(InferenceContext& ctx);
ShapeResult<void> unique(InferenceContext& ctx);

}  // namespace tarnel_shape_inference::handlers::selection
