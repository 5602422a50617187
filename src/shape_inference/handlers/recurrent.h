// Shape rules of RNN, GRU and LSTM: the sequence output Y and the final
// state outputs (Y_h, and Y_c for LSTM). From version 14 the "layout"
// attribute can make the batch axis lead.
#pragma once

#include <cstddef>

#include "shape_inference/context.h"

namespace tarnel_shape_inference::handlers::recurrent {

// The one rule: `states` state outputs after Y; `honours_layout` for the
// versions that have the attribute. Malformed attributes leave the outputs
// unknown rather than failing.
ShapeResult<void> recurrent(InferenceContext& ctx, size_t states, bool honours_layout);

ShapeResult<void> gru_pre_14(InferenceContext& ctx);  // RNN and GRU before 14
ShapeResult<void> gru_14(InferenceContext& ctx);      // RNN and GRU from 14
ShapeResult<void> lstm_pre_14(InferenceContext& ctx);
ShapeResult<void> lstm_14(InferenceContext& ctx);

}  // namespace tarnel_shape_inference::handlers::recurrent
