/*
 * Infers shapes for dividing a tensor into parts and for picking elements out of one by index. The
 * split rule tries explicit sizes first, then equal parts, and falls back to a fresh extent per
 * output. The gather rules build the output by splicing pieces of the data and indices shapes, and
 * one of them also forwards known integer values. An unknown data type leaves the outputs unset.
 */
#include "shape_inference/handlers/movement/split_gather.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "ir/text.h"
#include "ir/try.h"
#include "shape_inference/handlers/movement/common.h"
#include "shape_inference/rule_util.h"

namespace tarnel_shape_inference::handlers::movement::split_gather {

using tarnel_ir::cat;

namespace {


}  // namespace

ShapeResult<void> split(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  const TypeInfo data = *in;
  const size_t r = data.rank();
  if (r == 0) return rank_error("Split", 0, 0, "input must have rank at least 1");
  const int64_t axis_value = ctx.attr_int("axis").value_or(0);
  // Out-of-range axes are reported with the half-open interval wording here, so the axis is
  // normalized directly instead of through checked_axis.
  const auto axis = normalize_axis(axis_value, r);
  if (!axis) return op_error("Split", axis_outside(axis_value, r));
  const auto num_outputs = ctx.attr_int("num_outputs");
  if (num_outputs && *num_outputs <= 0)
    return op_error("Split", cat("num_outputs must be positive, got ", *num_outputs));
  const size_t n_out = ctx.output_count();
  const auto extent = data.shape[*axis].as_const();

  std::optional<std::vector<int64_t>> sizes = ctx.attr_ints("split");
  // The attribute wins; input 1 is consulted only without it, and gives nothing unless all its
  // values are constant.
  if (!sizes && ctx.inputs.size() >= 2) sizes = const_ints(ctx, 1);
  // Every output repeats the input's shape and element type, differing only along the split axis.
  auto write = [&](size_t i, DimExpr d) {
    std::vector<DimExpr> shape = data.shape;
    shape[*axis] = std::move(d);
    ctx.set_output_type(i, TypeInfo{std::move(shape), data.dtype});
  };

  if (sizes) {
    if (sizes->size() != n_out)
      return op_error("Split", cat("split provides ", sizes->size(), " sizes but the node has ", n_out, " outputs"));
    // Explicit sizes and num_outputs never go together, so both branches fail; they differ only in
    // the message, depending on whether the counts agree.
    if (num_outputs) {
      if (static_cast<uint64_t>(*num_outputs) == sizes->size())
        return op_error("Split", "split input and num_outputs cannot both be specified");
      return op_error("Split", cat("num_outputs is ", *num_outputs, " but the node has ", n_out, " outputs"));
    }
    // With a negative size present the sum check is skipped, so the loop below can report the
    // offending index instead.
    const bool all_nonnegative = std::all_of(sizes->begin(), sizes->end(), [](int64_t s) { return s >= 0; });
    if (all_nonnegative && extent) {
      i128 sum = 0;
      for (int64_t s : *sizes) sum += s;
      if (sum != *extent)
        return op_error("Split", cat("split sizes sum to ", i128_text(sum), ", but axis extent is ", *extent));
    }
    for (size_t i = 0; i < n_out; ++i) {
      const int64_t s = (*sizes)[i];
      if (s < 0) return op_error("Split", cat("split size at index ", i, " is negative: ", s));
      write(i, DimExpr::constant(s));
    }
    return {};
  }

  if (num_outputs && static_cast<uint64_t>(*num_outputs) != n_out)
    return op_error("Split", cat("num_outputs is ", *num_outputs, " but the node has ", n_out, " outputs"));
  if (n_out == 0) return {};
  auto all_fresh = [&] {
    for (size_t i = 0; i < n_out; ++i) write(i, ctx.fresh_dim());
    return ShapeResult<void>{};
  };
  // A split input whose values are not all known: each part is its own unknown.
  if (ctx.node_has_input(1)) return all_fresh();
  // Guards the narrowing to int64_t on the next statement.
  if (n_out > static_cast<size_t>(INT64_MAX))
    return op_error("Split", "output count exceeds the supported integer range");
  const auto parts = static_cast<int64_t>(n_out);
  if (!num_outputs) {
    // Without num_outputs, an extent that does not divide evenly is not an error: 10 into 3 parts
    // gives three fresh extents.
    if (!extent || *extent % parts != 0) return all_fresh();
    for (size_t i = 0; i < n_out; ++i) write(i, DimExpr::constant(*extent / parts));
    return {};
  }
  if (!extent) return all_fresh();
  // Equal chunks, rounded up; the last part takes what remains.
  const int64_t d = *extent, k = parts;
  int64_t sum = 0, used = 0, rem = 0;
  if (__builtin_add_overflow(d, k - 1, &sum)) return op_error("Split", "split chunk arithmetic overflowed");
  // Ceiling division: d = 10 and k = 4 give chunk 3, used 9 and a last part of 1. With d = 5 and k
  // = 4 the chunk is 2, used is 6 and the remainder -1, which is refused below.
  const int64_t chunk = sum / k;
  if (__builtin_mul_overflow(k - 1, chunk, &used) || __builtin_sub_overflow(d, used, &rem))
    return op_error("Split", "split remainder arithmetic overflowed");
  if (rem < 0)
    return op_error("Split", cat("cannot split axis extent ", d, " into ", k, " parts: the even chunk size ", chunk,
                                 " leaves a negative final remainder"));
  for (size_t i = 0; i + 1 < n_out; ++i) write(i, DimExpr::constant(chunk));
  write(n_out - 1, DimExpr::constant(rem));
  return {};
}

ShapeResult<void> gather(InferenceContext& ctx) {
  const TypeInfo* data = ctx.input_type(0);
  if (!data) return {};
  const size_t r = data->rank();
  if (r == 0) return rank_error("Gather", 0, 0, "Gather data must have rank \u2265 1");
  const int64_t axis_value = ctx.attr_int("axis").value_or(0);
  const size_t axis = TARNEL_TRY(checked_axis("Gather", axis_value, r));
  const TypeInfo* indices = ctx.input_type(1);
  // Replaces the gathered axis with the whole indices shape: data [5, 6, 7] on axis 1 with indices
  // [2, 3] gives [5, 2, 3, 7], and a scalar index gives [5, 7].
  std::vector<DimExpr> out(data->shape.begin(), data->shape.begin() + static_cast<ptrdiff_t>(axis));
  if (indices) out.insert(out.end(), indices->shape.begin(), indices->shape.end());
  out.insert(out.end(), data->shape.begin() + static_cast<ptrdiff_t>(axis) + 1, data->shape.end());
  ctx.set_output_type(0, TypeInfo{std::move(out), data->dtype});

  // Known values: picking elements of a known vector, e.g. one dimension of a
  // Shape output.
  const ShapeData* values = ctx.input_data(0);
  // Values can be forwarded only from a non-scalar list picked along axis 0; the output type is
  // already set, so returning here loses just the values.
  if (axis != 0 || !values || values->dims.empty()) return {};
  const ShapeData* index_data = ctx.input_data(1);
  const auto picks = const_ints(ctx, 1);
  if (!index_data || !picks) return {};
  const auto n = static_cast<int64_t>(values->ints.size());
  std::vector<DimExpr> picked;
  for (int64_t k : *picks) {
    // Negative indices count from the end: with 4 values, -1 becomes 3. One still out of range
    // drops all the values but is not reported.
    if (k < 0) k += n;
    if (k < 0 || k >= n) return {};
    picked.push_back(values->ints[static_cast<size_t>(k)]);
  }
  // The index's own rank decides the form: a vector of indices yields a vector, a scalar index
  // yields a scalar.
  if (!index_data->dims.empty())
    ctx.set_output_shape_data(0, ShapeData::vector(values->dtype, std::move(picked)));
  else if (!picked.empty())
    ctx.set_output_shape_data(0, ShapeData::scalar(values->dtype, std::move(picked[0])));
  return {};
}

// Rank and axis of the data are checked even when indices are unknown, but the output needs both:
// its shape comes from indices and its element type from data.
ShapeResult<void> gather_elements(InferenceContext& ctx) {
  const TypeInfo *data = ctx.input_type(0), *indices = ctx.input_type(1);
  if (data) {
    const size_t r = data->rank();
    if (r == 0) return rank_error("GatherElements", 0, 0, "data must have rank at least 1");
    const int64_t axis_value = ctx.attr_int("axis").value_or(0);
    if (!normalize_axis(axis_value, r)) return op_error("GatherElements", axis_outside(axis_value, r));
    if (indices && indices->rank() != r)
      return rank_error("GatherElements", 1, indices->rank(), cat("indices rank must equal data rank ", r));
  }
  if (data && indices) ctx.set_output_type(0, TypeInfo{indices->shape, data->dtype});
  return {};
}

ShapeResult<void> gather_nd(InferenceContext& ctx) {
  const TypeInfo *data = ctx.input_type(0), *indices = ctx.input_type(1);
  if (!data || !indices) return {};
  const size_t m = data->rank(), n = indices->rank();
  if (m == 0) return rank_error("GatherND", 0, 0, "data must have rank at least 1");
  if (n == 0) return rank_error("GatherND", 1, 0, "indices must have rank at least 1");
  const auto depth = indices->shape.back().as_const();
  // The depth decides how many data axes disappear, so without it not even the output rank is
  // known.
  if (!depth) return {};
  const int64_t b = ctx.attr_int("batch_dims").value_or(0);
  if (b < 0) return op_error("GatherND", cat("batch_dims must be non-negative, found ", b));
  if (*depth < 0) return op_error("GatherND", cat("index tuple depth must be non-negative, found ", *depth));
  const auto bu = static_cast<uint64_t>(b), du = static_cast<uint64_t>(*depth);
  // m < bu is tested first, so m - bu cannot wrap. bu < n keeps the batch dimensions clear of the
  // last indices dimension, which holds the index tuples.
  if (m < bu || bu >= n || du > m - bu)
    return op_error("GatherND", cat("batch_dims ", b, " and index depth ", *depth, " are incompatible with data rank ",
                                    m, " and indices rank ", n));
  // Joins the batch dimensions, the indices dimensions between batch and tuple, and the data
  // dimensions left unindexed. Data [2, 3, 4] with indices [2, 5, 1] and batch_dims 1 gives [2],
  // [5] and [4], so [2, 5, 4].
  std::vector<DimExpr> out(data->shape.begin(), data->shape.begin() + static_cast<ptrdiff_t>(bu));
  out.insert(out.end(), indices->shape.begin() + static_cast<ptrdiff_t>(bu), indices->shape.end() - 1);
  out.insert(out.end(), data->shape.begin() + static_cast<ptrdiff_t>(bu + du), data->shape.end());
  ctx.set_output_type(0, TypeInfo{std::move(out), data->dtype});
  return {};
}

}  // namespace tarnel_shape_inference::handlers::movement::split_gather
