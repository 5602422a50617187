/*
 * Validates operators whose output has the same type as input 0, then copies that type to output
 * 0. Each rule returns without an output when input 0 is unknown, and skips the checks that need
 * another input's type when that type is unknown. Errors therefore come only from ranks, extents
 * and attributes that are actually known.
 */
#include "shape_inference/handlers/movement/scatter.h"

#include "ir/text.h"
#include "ir/try.h"
#include "shape_inference/handlers/movement/common.h"
#include "shape_inference/rule_util.h"

namespace tarnel_shape_inference::handlers::movement::scatter {

using tarnel_ir::cat;

ShapeResult<void> scatter_elements(InferenceContext& ctx) {
  const TypeInfo* data = ctx.input_type(0);
  if (!data) return {};
  // Messages use the node's own operator name, because this rule is not tied to a single one.
  const std::string& op = ctx.op_type();
  const size_t a = data->rank();
  if (a == 0) return rank_error(op, 0, 0, "data must have rank at least 1");
  const int64_t axis = ctx.attr_int("axis").value_or(0);
  // Only the range check matters here; the normalized index is dropped because the axis does not
  // affect the output shape.
  TARNEL_TRY(checked_axis(op, axis, a));
  for (size_t i : {1, 2})
    if (const TypeInfo* t = ctx.input_type(i); t && t->rank() != a)
      return rank_error(op, i, t->rank(), cat("input must have the same rank ", a, " as data"));
  ctx.set_output_type(0, *data);
  return {};
}

// The last indices dimension g says how many leading data axes one index tuple addresses. Updates
// then have the e - 1 outer indices dimensions followed by the c - g data dimensions not
// addressed: data of rank 3 with indices [4, 2] needs updates of rank 1 + 1 = 2.
ShapeResult<void> scatter_nd(InferenceContext& ctx) {
  const TypeInfo* data = ctx.input_type(0);
  if (!data) return {};
  const size_t c = data->rank();
  if (c == 0) return rank_error("ScatterND", 0, 0, "data must have rank at least 1");
  if (const TypeInfo* indices = ctx.input_type(1)) {
    const size_t e = indices->rank();
    if (e == 0) return rank_error("ScatterND", 1, 0, "indices must have rank at least 1");
    if (auto g = indices->shape.back().as_const()) {
      if (*g < 0) return op_error("ScatterND", cat("indices last dimension must be non-negative, found ", *g));
      // The cast is valid because negative values were refused just above; the bound also keeps c
      // - g from wrapping.
      if (static_cast<uint64_t>(*g) > c)
        return op_error("ScatterND", cat("indices last dimension ", *g, " exceeds data rank ", c));
      if (const TypeInfo* updates = ctx.input_type(2)) {
        // e - 1 + c - g cannot overflow once g <= c.
        const size_t expected = e - 1 + (c - static_cast<size_t>(*g));
        if (updates->rank() != expected)
          return rank_error("ScatterND", 2, updates->rank(), cat("updates rank must be ", expected));
      }
    }
  }
  ctx.set_output_type(0, *data);
  return {};
}

ShapeResult<void> tensor_scatter(InferenceContext& ctx) {
  const TypeInfo* cache = ctx.input_type(0);
  if (!cache) return {};
  const size_t c = cache->rank();
  if (c <= 1) return rank_error("TensorScatter", 0, c, "past_cache must have rank at least 2 (batch and sequence)");
  // The default counts from the end, so a rank 4 cache uses axis 2.
  const int64_t axis_value = ctx.attr_int("axis").value_or(-2);
  const size_t axis = TARNEL_TRY(checked_axis("TensorScatter", axis_value, c));
  // Tested on the normalized index, so -4 on a rank 4 cache is refused just like 0.
  if (axis == 0) return op_error("TensorScatter", "axis must not select the batch dimension");
  if (const TypeInfo* update = ctx.input_type(1)) {
    if (update->rank() != c)
      return rank_error("TensorScatter", 1, update->rank(),
                        cat("update must have the same rank ", c, " as past_cache"));
    for (size_t j = 0; j < c; ++j) {
      const auto cap = cache->shape[j].as_const(), u = update->shape[j].as_const();
      // Extents are compared only when both are constant; a symbolic one on either side passes.
      if (!cap || !u) continue;
      // The update may be shorter than the cache along the sequence axis: 4 against 128 passes,
      // 200 against 128 fails. Elsewhere the extents must match exactly.
      if (j == axis && *u > *cap)
        return op_error("TensorScatter",
                        cat("update sequence length ", *u, " exceeds cache capacity ", *cap, " at axis ", axis));
      if (j != axis && *u != *cap)
        return op_error("TensorScatter",
                        cat("update dimension ", *u, " at index ", j, " must match past_cache dimension ", *cap,
                            "; only the sequence axis ", axis, " may differ"));
    }
  }
  ctx.set_output_type(0, *cache);
  return {};
}

ShapeResult<void> trilu(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  if (in->rank() <= 1) return rank_error("Trilu", 0, in->rank(), "input must be a matrix or a batch of matrices");
  // k is optional, and only its rank is checked: its value decides which elements are kept, not
  // the shape.
  if (ctx.node_has_input(1))
    if (const TypeInfo* k = ctx.input_type(1); k && k->rank() != 0)
      return rank_error("Trilu", 1, k->rank(), "k must be a scalar");
  ctx.set_output_type(0, *in);
  return {};
}

}  // namespace tarnel_shape_inference::handlers::movement::scatter
