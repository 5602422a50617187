#include "shape_inference/handlers/elementwise.h"

namespace tarnel_shape_inference::handlers::elementwise {

ShapeResult<void> unary(InferenceContext& ctx) {
  if (const TypeInfo* in = ctx.input_type(0)) ctx.set_output_type(0, *in);
  return {};
}

}  // namespace tarnel_shape_inference::handlers::elementwise
