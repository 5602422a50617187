/*
 * Chooses between a scalar loss and a per-element loss from the reduction attribute, with the
 * element type of input 0. The softmax rule also describes a second output that mirrors the
 * scores.
 */
#include "shape_inference/handlers/loss.h"

#include <string>
#include <vector>

namespace tarnel_shape_inference::handlers::loss {

namespace {

// Only the exact text "none" keeps the per-element loss; every other
// reduction (absent counts as "mean") gives a scalar.
bool unreduced(const InferenceContext& ctx) { return ctx.attr_string("reduction") == "none"; }

}  // namespace

ShapeResult<void> softmax_cross_entropy_loss(InferenceContext& ctx) {
  const TypeInfo* scores = ctx.input_type(0);
  if (!scores) return {};
  // Copied because it is still needed for output 1 after output 0 has been set.
  const TypeInfo type = *scores;
  if (!unreduced(ctx)) {
    ctx.set_output_type(0, TypeInfo{{}, type.dtype});
  } else if (const TypeInfo* labels = ctx.inputs.size() >= 2 ? ctx.input_type(1) : nullptr) {
    // The unreduced loss has one value per label. With unknown labels output 0 stays unset, but
    // output 1 is still described.
    ctx.set_output_type(0, TypeInfo{labels->shape, type.dtype});
  }
  ctx.set_output_type(1, type);
  return {};
}

ShapeResult<void> nll_loss(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  if (in->rank() < 2)
    return rank_error("NegativeLogLikelihoodLoss", 0, in->rank(), "input rank must be >= 2 (N, C, ...)");
  std::vector<DimExpr> out;
  if (unreduced(ctx)) {
    out = in->shape;
    // Removes the class axis, so [8,10,32,32] becomes [8,32,32]; the rank check above ensures axis
    // 1 exists. When the loss is reduced, out stays empty, which is a scalar.
    out.erase(out.begin() + 1);
  }
  ctx.set_output_type(0, TypeInfo{std::move(out), in->dtype});
  return {};
}

}  // namespace tarnel_shape_inference::handlers::loss
