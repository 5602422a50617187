/*
 * Computes recurrent-layer output shapes through one shared rule that four thin wrappers call with
 * a state count and a layout flag. The rule builds a 4-D sequence shape and a 3-D state shape from
 * input 0 and the attributes, then sets them on the context. A missing input type, a rank other
 * than 3, or an unusable hidden_size or direction returns success with no output set.
 */
#include "shape_inference/handlers/recurrent.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tarnel_shape_inference::handlers::recurrent {

ShapeResult<void> recurrent(InferenceContext& ctx, size_t states, bool honours_layout) {
  const TypeInfo* x = ctx.input_type(0);
  if (!x || x->rank() != 3) return {};
  const auto hidden = ctx.attr_int("hidden_size");
  if (!hidden || *hidden <= 0) return {};
  const std::string direction = ctx.attr_string("direction").value_or("forward");
  int64_t directions = 0;
  if (direction == "forward" || direction == "reverse")
    directions = 1;
  else if (direction == "bidirectional")
    directions = 2;
  else
    return {};
  // An absent layout compares unequal to 1, so the sequence axis stays first.
  const bool batch_major = honours_layout && ctx.attr_int("layout") == 1;
  const DimExpr seq = batch_major ? x->shape[1] : x->shape[0];
  const DimExpr batch = batch_major ? x->shape[0] : x->shape[1];
  const DimExpr d = DimExpr::constant(directions), h = DimExpr::constant(*hidden);
  const DataType dtype = x->dtype;
  std::vector<DimExpr> y =
      batch_major ? std::vector<DimExpr>{batch, seq, d, h} : std::vector<DimExpr>{seq, d, batch, h};
  std::vector<DimExpr> state = batch_major ? std::vector<DimExpr>{batch, d, h} : std::vector<DimExpr>{d, batch, h};
  if (ctx.output_count() == 0) return {};
  ctx.set_output_type(0, TypeInfo{std::move(y), dtype});
  // An LSTM node with 2 outputs gives min(1, 2) = 1, so only output 1 is set here. The zero-output
  // return above keeps this unsigned subtraction from wrapping.
  const size_t last = std::min(ctx.output_count() - 1, states);
  for (size_t i = 1; i <= last; ++i) ctx.set_output_type(i, TypeInfo{state, dtype});
  return {};
}

ShapeResult<void> gru_pre_14(InferenceContext& ctx) { return recurrent(ctx, 1, false); }
ShapeResult<void> gru_14(InferenceContext& ctx) { return recurrent(ctx, 1, true); }
ShapeResult<void> lstm_pre_14(InferenceContext& ctx) { return recurrent(ctx, 2, false); }
ShapeResult<void> lstm_14(InferenceContext& ctx) { return recurrent(ctx, 2, true); }

}  // namespace tarnel_shape_inference::handlers::recurrent
