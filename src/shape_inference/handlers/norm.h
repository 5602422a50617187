// Shape rules of the normalizations, Softmax, rotary embedding and the Reduce
// operators, plus GroupQueryAttention. None of them fails: out-of-range axes
// are clamped and missing information leaves outputs unset.
#pragma once

#include "shape_inference/context.h"

namespace tarnel_shape_inference {
class InferenceRegistry;
}

namespace tarnel_shape_inference::handlers::norm {

// Adds the family's 27 rows.
void register_handlers(InferenceRegistry& registry);

// Output 0 takes input 0's type. The handler table knows this one rule under
// four names, after operators it serves; they are the same function.
ShapeResult<void> same_type(InferenceContext& ctx);
inline constexpr ShapeResult<void> (*softmax)(InferenceContext&) = same_type;
inline constexpr ShapeResult<void> (*batch_norm)(InferenceContext&) = same_type;
inline constexpr ShapeResult<void> (*instance_norm)(InferenceContext&) = same_type;
inline constexpr ShapeResult<void> (*rotary_embedding)(InferenceContext&) = same_type;

ShapeResult<void> layer_norm(InferenceContext& ctx);
ShapeResult<void> skip_layer_norm(InferenceContext& ctx);
ShapeResult<void> skip_simplified_layer_norm(InferenceContext& ctx);
ShapeResult<void> rms_norm(InferenceContext& ctx);
ShapeResult<void> reduce(InferenceContext& ctx);
ShapeResult<void> group_query_attention(InferenceContext& ctx);

}  // namespace tarnel_shape_inference::handlers::norm
