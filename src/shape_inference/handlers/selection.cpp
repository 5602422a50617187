/*
 * Infers output types for operators that pick, rank or locate elements. Each rule reads the input
 * types, and for some the known constant inputs, then checks the axis and sets the outputs on the
 * context. An extent that depends on tensor contents becomes a fresh dimension, reused wherever
 * outputs must agree on it. If a needed input type is unknown the rule returns success and leaves
 * the outputs unset; a shape or axis that breaks the operator's rules returns an error.
 */
#include "shape_inference/handlers/selection.h"

#include <string>
#include <vector>

#include "ir/text.h"
#include "ir/try.h"
#include "shape_inference/handlers/movement/common.h"
#include "shape_inference/registry.h"
#include "shape_inference/rule_util.h"

namespace tarnel_shape_inference::handlers::selection {

using tarnel_ir::cat;

void register_handlers(InferenceRegistry& registry) {
  for (const char* op : {"ArgMax", "ArgMin"})
    for (uint64_t since : {1, 11, 12, 13}) registry.register_handler("", op, since, arg_reduce);
  registry.register_handler("", "TopK", 1, top_k_v1);
  registry.register_handler("", "TopK", 10, top_k_v10);
  registry.register_handler("", "TopK", 11, top_k_v10);
  registry.register_handler("", "NonZero", 9, non_zero);
  registry.register_handler("", "NonZero", 13, non_zero);
  registry.register_handler("", "NonMaxSuppression", 10, non_max_suppression);
  registry.register_handler("", "OneHot", 9, one_hot);
  registry.register_handler("", "OneHot", 11, one_hot);
  registry.register_handler("", "Compress", 9, compress);
  registry.register_handler("", "Compress", 11, compress);
  registry.register_handler("", "Unique", 11, unique);
}

// Drops or flattens the reduced axis and yields Int64 indices whatever the input type. For shape
// [2, 3, 4] and axis 1 the result is [2, 1, 4] with keepdims, which is the default, and [2, 4]
// without.
ShapeResult<void> arg_reduce(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in || in->rank() == 0) return {};
  const int64_t axis = ctx.attr_int("axis").value_or(0);
  const size_t a = TARNEL_TRY(movement::checked_axis(ctx.op_type(), axis, in->rank()));
  std::vector<DimExpr> out = in->shape;
  if (ctx.attr_int("keepdims").value_or(1) != 0)
    out[a] = DimExpr::constant(1);
  else
    out.erase(out.begin() + static_cast<ptrdiff_t>(a));
  ctx.set_output_type(0, TypeInfo{std::move(out), DataType::Int64});
  return {};
}

// Shared by both TopK forms, which differ only in where K comes from. Values and indices get the
// same shape: input [5, 10] with the default last axis and K = 3 gives [5, 3] for both.
ShapeResult<void> top_k(InferenceContext& ctx, bool k_known, int64_t k) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in || in->rank() == 0) return {};
  const int64_t axis = ctx.attr_int("axis").value_or(-1);
  const size_t a = TARNEL_TRY(movement::checked_axis("TopK", axis, in->rank()));
  std::vector<DimExpr> out = in->shape;
  const DataType dtype = in->dtype;
  // K = 0 is kept as a real extent of 0; an unknown or negative K leaves the axis symbolic.
  out[a] = k_known && k >= 0 ? DimExpr::constant(k) : ctx.fresh_dim();
  ctx.set_output_type(0, TypeInfo{out, dtype});
  ctx.set_output_type(1, TypeInfo{std::move(out), DataType::Int64});
  return {};
}

ShapeResult<void> top_k_v1(InferenceContext& ctx) {
  auto k = ctx.attr_int("k");
  return top_k(ctx, k.has_value(), k.value_or(0));
}

ShapeResult<void> top_k_v10(InferenceContext& ctx) {
  std::optional<int64_t> k;
  // The size test avoids asking for input 1 when the node has none. A symbolic K has no constant
  // value, so k stays empty and the axis becomes a fresh dimension.
  if (const ShapeData* d = ctx.inputs.size() >= 2 ? ctx.input_data(1) : nullptr; d && d->ints.size() == 1)
    k = d->ints[0].as_const();
  return top_k(ctx, k.has_value(), k.value_or(0));
}

// The unique values, first indices and counts share the one symbol u, while the inverse indices
// have length n. For input [3, 4] without an axis, Y is [u] and n is 12; with axis 1, Y is [3, u]
// and n is 4.
ShapeResult<void> unique(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  const TypeInfo type = *in;
  const DimExpr u = ctx.fresh_dim();
  TypeInfo y{{u}, type.dtype};
  DimExpr n;
  if (auto axis = ctx.attr_int("axis")) {
    const size_t a = TARNEL_TRY(movement::checked_axis("Unique", *axis, type.rank()));
    y.shape = type.shape;
    y.shape[a] = u;
    n = type.shape[a];
  } else {
    n = DimExpr::product(type.shape);
  }
  ctx.set_output_type(0, std::move(y));
  ctx.set_output_type(1, TypeInfo{{u}, DataType::Int64});
  ctx.set_output_type(2, TypeInfo{{n}, DataType::Int64});
  ctx.set_output_type(3, TypeInfo{{u}, DataType::Int64});
  return {};
}

// Inserts the depth as a new axis into the indices shape and takes the element type from values.
// Indices [2, 3] with depth 5 give [2, 3, 5] by default and [5, 2, 3] for axis 0.
ShapeResult<void> one_hot(InferenceContext& ctx) {
  const TypeInfo* indices = ctx.input_type(0);
  const TypeInfo* values = ctx.inputs.size() >= 3 ? ctx.input_type(2) : nullptr;
  if (!indices || !values) return {};
  if (const TypeInfo* depth = ctx.input_type(1); depth && depth->rank() != 0)
    return rank_error("OneHot", 1, depth->rank(), "depth must be a scalar");
  if (values->rank() != 1)
    return rank_error("OneHot", 2, values->rank(), "values must be a rank-1 tensor of length 2");
  if (auto len = values->shape[0].as_const(); len && *len != 2)
    return op_error("OneHot", cat("values length must be 2, found ", *len));
  std::vector<DimExpr> out = indices->shape;
  const DataType dtype = values->dtype;
  DimExpr depth;
  const ShapeData* d = ctx.input_data(1);
  // Only a scalar is read as the depth. Its element may be symbolic, in which case it is used as
  // it stands and the positivity check is skipped.
  if (d && d->dims.empty() && !d->ints.empty()) {
    depth = d->ints[0];
    if (auto c = depth.as_const(); c && *c <= 0) return op_error("OneHot", cat("depth must be positive, found ", *c));
  } else {
    depth = ctx.fresh_dim();
  }
  const size_t r = out.size();
  size_t at = r;
  if (auto axis = ctx.attr_int("axis")) {
    // The axis names a position in the output, which has one dimension more than the indices,
    // hence r + 1; position r appends at the end.
    auto a = normalize_axis(*axis, r + 1);
    if (!a) return op_error("OneHot", movement::axis_outside(*axis, r + 1));
    at = *a;
  }
  out.insert(out.begin() + static_cast<ptrdiff_t>(at), std::move(depth));
  ctx.set_output_type(0, TypeInfo{std::move(out), dtype});
  return {};
}

// Without an axis the input counts as flattened, so the result is rank 1. With axis 0 an input of
// [3, 4] becomes [kept, 4].
ShapeResult<void> compress(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  if (const TypeInfo* cond = ctx.input_type(1); cond && cond->rank() != 1)
    return rank_error("Compress", 1, cond->rank(), "condition must be rank 1");
  const TypeInfo type = *in;
  const DimExpr kept = ctx.fresh_dim();
  std::vector<DimExpr> out{kept};
  if (auto axis = ctx.attr_int("axis")) {
    auto a = normalize_axis(*axis, type.rank());
    if (!a) return op_error("Compress", movement::axis_outside(*axis, type.rank()));
    out = type.shape;
    out[*a] = kept;
  }
  ctx.set_output_type(0, TypeInfo{std::move(out), type.dtype});
  return {};
}

ShapeResult<void> non_zero(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  const auto rank = static_cast<int64_t>(in->rank());
  // One row for each input dimension and one column for each non-zero element, so a [3, 4] input
  // gives [2, fresh].
  ctx.set_output_type(0, TypeInfo{{DimExpr::constant(rank), ctx.fresh_dim()}, DataType::Int64});
  return {};
}

ShapeResult<void> non_max_suppression(InferenceContext& ctx) {
  // Each selected box is a triple of batch, class and box index, hence the 3. No input is read, so
  // the output is set even when all input types are unknown.
  ctx.set_output_type(0, TypeInfo{{ctx.fresh_dim(), DimExpr::constant(3)}, DataType::Int64});
  return {};
}

}  // namespace tarnel_shape_inference::handlers::selection
