/*
 * Computes output types for joining tensors along one axis and for cutting ranges out of them, and
 * passes along integer contents when they are known. Both rules copy an input's shape, rewrite the
 * affected entries, set output type 0 and then try to attach the values. What cannot be worked out
 * becomes a fresh dimension, while an unknown input type ends the rule successfully with no output
 * set. Slice arithmetic runs in 128 bits, so negative indices and INT64 sentinels cannot overflow
 * before they are clamped.
 */
#include "shape_inference/handlers/movement/concat_slice.h"

#include <algorithm>
#include <string>

#include "ir/text.h"
#include "ir/try.h"
#include "shape_inference/handlers/movement/common.h"
#include "shape_inference/rule_util.h"

namespace tarnel_shape_inference::handlers::movement {

using tarnel_ir::cat;

// Starts from the first wired input's shape and refines it with each wired input. For [N, 3] and
// [2, 5] on axis 1 the sum reaches 8 and the constant 2 replaces N, giving [2, 8].
ShapeResult<void> concat(InferenceContext& ctx) {
  const auto axis = ctx.attr_int("axis");
  if (!axis) return attribute_error("Concat", "axis");
  std::vector<size_t> joined;
  // Unwired slots are skipped, so `joined` holds original input positions; concat_shape_data needs
  // the same positions to line up with the output.
  for (size_t p = 0; p < ctx.inputs.size(); ++p)
    if (ctx.node_has_input(p)) joined.push_back(p);
  if (joined.empty()) return {};
  for (size_t p : joined)
    if (!ctx.input_type(p)) return {};

  const TypeInfo& first = *ctx.input_type(joined[0]);
  const size_t r = first.rank();
  std::vector<DimExpr> out = first.shape;
  const DataType dtype = first.dtype;
  const size_t a = TARNEL_TRY(checked_axis("Concat", *axis, r));

  i128 sum = 0;
  // One unknown extent makes the result unknown, but the known ones are still summed, so an
  // oversized partial sum fails even then.
  bool all_known = true;
  for (size_t p : joined) {
    const std::vector<DimExpr> shape = ctx.input_type(p)->shape;
    if (shape.size() != r) return rank_error("Concat", p, shape.size(), cat("all inputs must have rank ", r));
    if (auto c = shape[a].as_const()) {
      // Extents are at most 2^63 - 1 each and the sum is checked after every
      // step, so the 128-bit sum itself cannot overflow.
      sum += *c;
      if (sum > kMaxExtent)
        return op_error("Concat", cat("known concat-axis extent sum ", i128_text(sum), " exceeds isize::MAX"));
    } else {
      all_known = false;
    }
    for (size_t j = 0; j < r; ++j) {
      if (j == a) continue;
      const DimExpr& d = shape[j];
      auto co = out[j].as_const(), cd = d.as_const();
      if (co) {
        if (cd && *cd != *co)
          return op_error("Concat", cat("non-concat dimension ", j, " differs: ", *co, " != ", *cd));
      } else if (cd) {
        // A constant from a later input is more precise than the symbol held so far, and later
        // inputs are then compared with that constant.
        out[j] = d;
      } else if (!(out[j] == d)) {
        out[j] = TARNEL_TRY(ctx.broadcast_dim(out[j], d));
      }
    }
  }
  if (all_known) {
    out[a] = DimExpr::constant(static_cast<int64_t>(TARNEL_TRY(checked_extent("Concat", sum))));
  } else {
    out[a] = ctx.fresh_dim();
  }
  ctx.set_output_type(0, TypeInfo{std::move(out), dtype});
  if (auto data = concat_shape_data(ctx.inputs, joined)) ctx.set_output_shape_data(0, std::move(*data));
  return {};
}

// Appends the values in the order of `positions` and takes the element type from the first of
// them. A single input without values drops the whole result, because a gap would shift everything
// after it.
std::optional<ShapeData> concat_shape_data(std::span<const NodeIo> inputs, std::span<const size_t> positions) {
  std::vector<DimExpr> values;
  DataType dtype = DataType::Int64;
  for (size_t i = 0; i < positions.size(); ++i) {
    const size_t p = positions[i];
    if (p >= inputs.size() || !inputs[p].shape_data) return std::nullopt;
    const ShapeData& d = *inputs[p].shape_data;
    if (i == 0) dtype = d.dtype;
    values.insert(values.end(), d.ints.begin(), d.ints.end());
  }
  return ShapeData::vector(dtype, std::move(values));
}

ShapeResult<std::vector<size_t>> checked_unique_axes(std::span<const int64_t> axes, size_t rank) {
  return checked_axes("Slice", axes, rank, "appears more than once");
}

ShapeResult<std::vector<size_t>> checked_default_axes(size_t count, size_t rank) {
  if (rank < count) return op_error("Slice", cat(count, " implicit axes exceed input rank ", rank));
  std::vector<size_t> out(count);
  // The implicit axes are the leading ones: count 2 on rank 3 gives 0 and 1, while count 4 is
  // refused above.
  for (size_t i = 0; i < count; ++i) out[i] = i;
  return out;
}

namespace {

// Rounds up; needs num >= 0 and den > 0, which slice_length ensures by flooring the span at 0 and
// negating a negative step.
i128 ceil_div_positive(i128 num, i128 den) { return (num + den - 1) / den; }

// Number of elements a slice of a known extent d >= 1 keeps (the clamping of
// the ONNX definition), exact in 128 bits.
i128 slice_length(i128 d, i128 start, i128 end, i128 step) {
  // Forward case: d = 10, start 1, end 8, step 3 leaves a span of 7, and (7 + 2) / 3 = 3 elements,
  // at 1, 4 and 7.
  if (step > 0) {
    i128 s = std::clamp<i128>(start < 0 ? start + d : start, 0, d);
    i128 e = std::clamp<i128>(end < 0 ? end + d : end, 0, d);
    return ceil_div_positive(std::max<i128>(0, e - s), step);
  }
  i128 s = start >= 0 ? std::min(start, d - 1) : std::clamp<i128>(start + d, 0, d - 1);
  // Walking backwards, the exclusive end may be -1 so that element 0 is kept. With d = 5, start
  // -1, end -10, step -2, s is 4 and e is -1, so the span 5 gives 3 elements, at 4, 2 and 0.
  i128 e = end >= 0 ? std::min(end, d) : std::clamp<i128>(end + d, -1, d - 1);
  return ceil_div_positive(std::max<i128>(0, s - e), -step);
}

// Known values of a sliced vector: only the plain form (one axis 0, step 1).
void slice_known_values(InferenceContext& ctx) {
  const ShapeData* data = ctx.input_data(0);
  if (!data || data->dims.empty()) return;
  // Looks at the input first and then at the attribute of the same name, so this helper serves
  // both forms of the operator without checking the opset.
  auto param = [&](size_t input, const char* attr) {
    auto v = const_ints(ctx, input);
    return v ? v : ctx.attr_ints(attr);
  };
  auto starts = param(1, "starts"), ends = param(2, "ends"), axes = param(3, "axes"), steps = param(4, "steps");
  if (!starts || !ends || starts->empty() || ends->empty()) return;
  // The comparison is literal: axis -1 of a vector names the same axis but does not match, and
  // then only the shape is inferred.
  if (axes && *axes != std::vector<int64_t>{0}) return;
  if (steps && !steps->empty() && (*steps)[0] != 1) return;
  const i128 n = static_cast<i128>(data->ints.size());
  i128 s = (*starts)[0];
  if (s < 0) s += n;
  s = std::clamp<i128>(s, 0, n);
  i128 e = (*ends)[0];
  if (e < 0) e += n;
  // An end still negative after the shift, or one before s, collapses to s, so the iterator range
  // is empty and never reversed. With 4 values, start -2 and end INT64_MAX, s is 2 and e is 4: the
  // last two values.
  e = e < 0 ? s : std::max(std::min(e, n), s);
  std::vector<DimExpr> picked(data->ints.begin() + static_cast<ptrdiff_t>(s), data->ints.begin() + static_cast<ptrdiff_t>(e));
  ctx.set_output_shape_data(0, ShapeData::vector(data->dtype, std::move(picked)));
}

}  // namespace

ShapeResult<void> slice(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  const size_t r = in->rank();
  std::vector<DimExpr> out = in->shape;
  const DataType dtype = in->dtype;

  std::optional<std::vector<int64_t>> starts, ends, axes, steps;
  bool axes_present = false, steps_present = false;
  // Below opset 10 the parameters are attributes; from 10 on they are inputs 1 to 4, whose values
  // may be unknown even though they are wired.
  if (ctx.opset("") < 10) {
    starts = ctx.attr_ints("starts");
    ends = ctx.attr_ints("ends");
    axes = ctx.attr_ints("axes");
    steps = ctx.attr_ints("steps");
  } else {
    for (size_t i = 1; i < std::min<size_t>(ctx.inputs.size(), 5); ++i) TARNEL_TRY(validate_vector_input(ctx, i, "Slice"));
    starts = const_ints(ctx, 1);
    ends = const_ints(ctx, 2);
    axes = const_ints(ctx, 3);
    steps = const_ints(ctx, 4);
    // These flags tell a wired list with unknown values from an absent one, which has a default.
    // They stay false in the attribute form.
    axes_present = ctx.node_has_input(3);
    steps_present = ctx.node_has_input(4);
  }
  // Moves `out` away, so each path calls this once, after its last change to the shape.
  auto set_output = [&] { ctx.set_output_type(0, TypeInfo{std::move(out), dtype}); };

  if (starts && ends) {
    if (starts->size() != ends->size())
      return op_error("Slice", cat("starts and ends lengths differ: ", starts->size(), " != ", ends->size()));
    // Any dimension could be the sliced one, so only the rank survives.
    if (axes_present && !axes) {
      for (auto& d : out) d = ctx.fresh_dim();
      set_output();
      return {};
    }
    // Without the steps no length can be computed, but the axes are known, so the other dimensions
    // keep their extents.
    if (steps_present && !steps) {
      auto listed = axes ? TARNEL_TRY(checked_unique_axes(*axes, r)) : TARNEL_TRY(checked_default_axes(starts->size(), r));
      for (size_t x : listed) out[x] = ctx.fresh_dim();
      set_output();
      return {};
    }
    std::vector<size_t> listed;
    if (!axes) {
      listed = TARNEL_TRY(checked_default_axes(starts->size(), r));
    } else {
      if (axes->size() != starts->size())
        return op_error("Slice", cat("axes has ", axes->size(), " entries but starts has ", starts->size()));
      listed = TARNEL_TRY(checked_unique_axes(*axes, r));
    }
    // Stands in for absent steps; being empty, it makes the loop below use step 1 for every axis.
    const std::vector<int64_t> no_steps;
    const std::vector<int64_t>& step_list = steps ? *steps : no_steps;
    if (steps && step_list.size() != listed.size())
      return op_error("Slice", cat("steps has ", step_list.size(), " entries but axes has ", listed.size()));
    for (size_t k = 0; k < listed.size(); ++k) {
      const size_t x = listed[k];
      const int64_t step = k < step_list.size() ? step_list[k] : 1;
      if (step == 0) return op_error("Slice", "step cannot be 0");
      const auto d = out[x].as_const();
      if (!d) {
        out[x] = ctx.fresh_dim();
      } else if (*d <= 0) {
        // A negative extent cannot come from a real tensor; refuse it rather
        // than slice nonsense.
        if (*d < 0) return op_error("Slice", cat("input extent ", *d, " is negative"));
        // slice_length needs d >= 1, since its backward case clamps to d - 1, so an empty
        // dimension is settled here.
        out[x] = DimExpr::constant(0);
      } else {
        const i128 len = slice_length(*d, (*starts)[k], (*ends)[k], step);
        out[x] = DimExpr::constant(static_cast<int64_t>(TARNEL_TRY(checked_extent("Slice", len))));
      }
    }
    set_output();
    // Wired axes or steps with unknown values have returned by now, so the helper may read a
    // missing list as the default.
    slice_known_values(ctx);
    return {};
  }

  // Starts or ends unknown: only the sliced axes, if they can be named, change.
  std::optional<size_t> count;
  if (starts) {
    count = starts->size();
  } else if (ends) {
    count = ends->size();
  } else {
    // With neither list of values known, the static length of either vector still tells how many
    // axes are sliced: starts typed [2] gives count 2, so axes 0 and 1 become fresh.
    for (size_t i : {size_t{1}, size_t{2}}) {
      if (ctx.inputs.size() <= i) break;
      const TypeInfo* t = ctx.input_type(i);
      if (t && t->rank() == 1) {
        auto c = t->shape[0].as_const();
        if (c && *c >= 0) {
          count = static_cast<size_t>(*c);
          break;
        }
      }
    }
  }
  std::vector<size_t> listed;
  if (axes_present && !axes) {
    for (size_t i = 0; i < r; ++i) listed.push_back(i);
  } else if (axes) {
    listed = TARNEL_TRY(checked_unique_axes(*axes, r));
  } else if (count) {
    listed = TARNEL_TRY(checked_default_axes(*count, r));
  } else {
    // Nothing names or counts the sliced axes, so every dimension becomes fresh.
    for (size_t i = 0; i < r; ++i) listed.push_back(i);
  }
  for (size_t x : listed) out[x] = ctx.fresh_dim();
  set_output();
  return {};
}

}  // namespace tarnel_shape_inference::handlers::movement
