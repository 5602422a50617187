/*
 * Builds output types from attributes, with input 0 supplying the shape or the batch where the
 * operator has such an input. The element type comes from requested_dtype; when that is empty,
 * each rule falls back to its own default: Float32, the input's type, or Int32.
 */
#include "shape_inference/handlers/generator.h"

#include <optional>
#include <vector>

namespace tarnel_shape_inference::handlers::generator {

namespace {

// The "dtype" attribute when it names an element type (1..=26 as a whole
// 64-bit value).
std::optional<DataType> requested_dtype(const InferenceContext& ctx) {
  auto v = ctx.attr_int("dtype");
  if (!v || *v < 1 || *v > 26) return std::nullopt;
  return static_cast<DataType>(*v);
}

}  // namespace

ShapeResult<void> random(InferenceContext& ctx) {
  const auto shape = ctx.attr_ints("shape");
  if (!shape) return {};
  std::vector<DimExpr> out;
  // Zero is kept as a real extent. Each negative entry gets its own symbol, so [2,-1,-1] becomes 2
  // and two unrelated unknowns.
  for (int64_t d : *shape) out.push_back(d < 0 ? ctx.fresh_dim() : DimExpr::constant(d));
  ctx.set_output_type(0, TypeInfo{std::move(out), requested_dtype(ctx).value_or(DataType::Float32)});
  return {};
}

ShapeResult<void> random_like(InferenceContext& ctx) {
  if (const TypeInfo* in = ctx.input_type(0))
    ctx.set_output_type(0, TypeInfo{in->shape, requested_dtype(ctx).value_or(in->dtype)});
  return {};
}

ShapeResult<void> multinomial(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  if (in->rank() != 2) return rank_error("Multinomial", 0, in->rank(), "expected [batch, classes]");
  const DimExpr batch = in->shape[0];
  DimExpr samples = DimExpr::constant(1);
  // An absent sample_size leaves the single sample set above: input [8,10] gives [8,1], and with
  // sample_size 5 it gives [8,5].
  if (auto s = ctx.attr_int("sample_size")) samples = *s < 0 ? ctx.fresh_dim() : DimExpr::constant(*s);
  ctx.set_output_type(0, TypeInfo{{batch, std::move(samples)}, requested_dtype(ctx).value_or(DataType::Int32)});
  return {};
}

}  // namespace tarnel_shape_inference::handlers::generator
