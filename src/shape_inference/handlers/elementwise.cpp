#include "shape_inference/handlers/elementwise.h"

#include <vector>

namespace tarnel_shape_inference::handlers::elementwise {

ShapeResult<void> unary(InferenceContext& ctx) {
  if (const TypeInfo* in = ctx.input_type(0)) ctx.set_output_type(0, *in);
  return {};
}

std::optional<ShapeData> binary_shape_data(std::string_view op_type, const ShapeData* a, const ShapeData* b) {
  if (!a || !b || a->floats || b->floats) return std::nullopt;
  const bool av = !a->dims.empty(), bv = !b->dims.empty();
  size_t n = 1;
  if (av && bv) {
    if (a->ints.size() != b->ints.size()) return std::nullopt;
    n = a->ints.size();
  } else if (av || bv) {
    // The scalar side must hold its one value.
    if ((av ? b : a)->ints.empty()) return std::nullopt;
    n = (av ? a : b)->ints.size();
  } else if (a->ints.empty() || b->ints.empty()) {
    return std::nullopt;
  }
  std::vector<DimExpr> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto v = binary_element(op_type, a->ints[av ? i : 0], b->ints[bv ? i : 0]);
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  if (!av && !bv) return ShapeData::scalar(a->dtype, std::move(out[0]));
  return ShapeData::vector(a->dtype, std::move(out));
}

}  // namespace tarnel_shape_inference::handlers::elementwise
