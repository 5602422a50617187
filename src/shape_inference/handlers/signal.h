// Shape rules of the signal operators: DFT, STFT, MelWeightMatrix and the
// window generators. DFT and STFT run on every compute call through the host
// binding, so their validations are the compute call's errors.
#pragma once

#include "shape_inference/context.h"

namespace tarnel_shape_inference {
class InferenceRegistry;
}

namespace tarnel_shape_inference::handlers::signal {

// Adds the family's 7 rows.
void register_handlers(InferenceRegistry& registry);

ShapeResult<void> dft(InferenceContext& ctx);
ShapeResult<void> stft(InferenceContext& ctx);
ShapeResult<void> mel_weight_matrix(InferenceContext& ctx);
ShapeResult<void> window(InferenceContext& ctx);  // HannWindow, HammingWindow, BlackmanWindow

}  // namespace tarnel_shape_inference::handlers::signal
