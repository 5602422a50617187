/*
 * Gives output 0 its type from the input types and, for two-input arithmetic, its known integer
 * values too. Where a needed input type is unknown, the output type stays unset and the rule still
 * succeeds; errors come from a failed broadcast, which TARNEL_TRY returns before anything is
 * stored. The binary and variadic rules both reach binary_shape_data through store_known_values,
 * after their shape work is done.
 */
#include "shape_inference/handlers/elementwise.h"

#include <vector>

#include "ir/try.h"

namespace tarnel_shape_inference::handlers::elementwise {

ShapeResult<void> unary(InferenceContext& ctx) {
  if (const TypeInfo* in = ctx.input_type(0)) ctx.set_output_type(0, *in);
  return {};
}

ShapeResult<void> logical_not(InferenceContext& ctx) {
  if (const TypeInfo* in = ctx.input_type(0)) ctx.set_output_type(0, TypeInfo{in->shape, DataType::Bool});
  return {};
}

ShapeResult<void> boolean_binary(InferenceContext& ctx) {
  const TypeInfo *a = ctx.input_type(0), *b = ctx.input_type(1);
  if (!a || !b) return {};
  auto shape = TARNEL_TRY(ctx.broadcast(a->shape, b->shape));
  ctx.set_output_type(0, TypeInfo{std::move(shape), DataType::Bool});
  return {};
}

namespace {

void store_known_values(InferenceContext& ctx) {
  if (auto v = binary_shape_data(ctx.op_type(), ctx.input_data(0), ctx.input_data(1)))
    ctx.set_output_shape_data(0, std::move(*v));
}

}  // namespace

ShapeResult<void> binary(InferenceContext& ctx) {
  const TypeInfo *a = ctx.input_type(0), *b = ctx.input_type(1);
  if (a && b) {
    auto shape = TARNEL_TRY(ctx.broadcast(a->shape, b->shape));
    ctx.set_output_type(0, TypeInfo{std::move(shape), a->dtype});
  }
  // Values may be known even where the type is not.
  store_known_values(ctx);
  return {};
}

// Folds the known shapes from left to right: [2,1], an unknown input and [3] give [2,3]. The
// element type is that of the first known input, which need not be input 0.
ShapeResult<void> variadic(InferenceContext& ctx) {
  std::optional<std::vector<DimExpr>> acc;
  std::optional<DataType> dtype;
  for (size_t i = 0; i < ctx.inputs.size(); ++i) {
    const TypeInfo* t = ctx.input_type(i);
    if (!t) continue;
    if (!dtype) dtype = t->dtype;
    if (!acc)
      acc = t->shape;
    else
      acc = TARNEL_TRY(ctx.broadcast(*acc, t->shape));
  }
  // acc and dtype are filled by the same first known input, so a set acc means dtype can be read.
  if (acc) ctx.set_output_type(0, TypeInfo{std::move(*acc), *dtype});
  if (ctx.inputs.size() == 2) store_known_values(ctx);
  return {};
}

ShapeResult<void> where_op(InferenceContext& ctx) {
  const TypeInfo *cond = ctx.input_type(0), *x = ctx.input_type(1), *y = ctx.input_type(2);
  if (!cond || !x || !y) return {};
  auto xy = TARNEL_TRY(ctx.broadcast(x->shape, y->shape));
  auto shape = TARNEL_TRY(ctx.broadcast(cond->shape, xy));
  ctx.set_output_type(0, TypeInfo{std::move(shape), x->dtype});
  return {};
}

std::optional<ShapeData> binary_shape_data(std::string_view op_type, const ShapeData* a, const ShapeData* b) {
  if (!a || !b || a->floats || b->floats) return std::nullopt;
  // Empty dims mark a scalar, so a one-element vector still counts as a vector and gives a vector
  // result.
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
    // A scalar side stays at index 0 while the vector side advances: [2,3] with scalar 4 pairs
    // (2,4), then (3,4).
    auto v = binary_element(op_type, a->ints[av ? i : 0], b->ints[bv ? i : 0]);
    // One element without a result drops the whole list, so a partly known vector is never stored.
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  if (!av && !bv) return ShapeData::scalar(a->dtype, std::move(out[0]));
  return ShapeData::vector(a->dtype, std::move(out));
}

}  // namespace tarnel_shape_inference::handlers::elementwise
