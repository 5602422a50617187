// Shape rules of SoftmaxCrossEntropyLoss and NegativeLogLikelihoodLoss.
#pragma once

#include "shape_inference/context.h"

namespace tarnel_shape_inference::handlers::loss {

ShapeResult<void> softmax_cross_entropy_loss(InferenceContext& ctx);
ShapeResult<void> nll_loss(InferenceContext& ctx);

}  // namespace tarnel_shape_inference::handlers::loss
