// Shape rules of the random generators: the output shape comes from the
// "shape" attribute, from input 0's shape, or (Multinomial) from the batch
// and the sample count. A negative requested extent becomes a fresh symbol.
#pragma once

#include "shape_inference/context.h"

namespace tarnel_shape_inference::handlers::generator {

ShapeResult<void> random(InferenceContext& ctx);       // RandomNormal, RandomUniform
ShapeResult<void> random_like(InferenceContext& ctx);  // RandomNormalLike, RandomUniformLike, Bernoulli
ShapeResult<void> multinomial(InferenceContext& ctx);

}  // namespace tarnel_shape_inference::handlers::generator
