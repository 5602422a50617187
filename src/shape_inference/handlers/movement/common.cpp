/*
 * Shared helpers for the movement rules: they read constant integer inputs and check ranks, axes
 * and computed extents. The checks return errors that carry the caller's operator name, whereas
 * const_ints answers with an empty optional when values are not known.
 */
#include "shape_inference/handlers/movement/common.h"

#include <algorithm>
#include <string>

#include "ir/text.h"
#include "ir/try.h"
#include "shape_inference/rule_util.h"

namespace tarnel_shape_inference::handlers::movement {

// All or nothing: a single symbolic entry makes the whole result empty. Known data with no entries
// gives an empty vector instead, so callers can tell the two apart.
std::optional<std::vector<int64_t>> const_ints(const InferenceContext& ctx, size_t index) {
  const ShapeData* data = ctx.input_data(index);
  if (!data) return std::nullopt;
  std::vector<int64_t> out;
  out.reserve(data->ints.size());
  for (const DimExpr& v : data->ints) {
    auto c = v.as_const();
    if (!c) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

std::optional<std::vector<int64_t>> attr_ints(const InferenceContext& ctx, std::string_view name) {
  return ctx.attr_ints(name);
}

// An absent input and one of unknown type both pass; only a known rank other than 1 is an error.
ShapeResult<void> validate_vector_input(const InferenceContext& ctx, size_t index, std::string_view op) {
  if (!ctx.node_has_input(index)) return {};
  const TypeInfo* t = ctx.input_type(index);
  if (t && t->rank() != 1) return rank_error(std::string(op), index, t->rank(), "input must be a 1-D tensor");
  return {};
}

// The 128-bit parameter lets a caller combine 64-bit extents without wrapping and have the range
// tested here, before narrowing.
ShapeResult<uint64_t> checked_extent(std::string_view op, __int128 value) {
  if (value < 0 || value > INT64_MAX)
    return op_error(std::string(op), tarnel_ir::cat("inferred extent ", i128_text(value), " is outside 0..=isize::MAX"));
  return static_cast<uint64_t>(value);
}

ShapeResult<size_t> checked_axis(std::string_view op, int64_t axis, size_t rank) {
  auto n = normalize_axis(axis, rank);
  if (!n) return op_error(std::string(op), tarnel_ir::cat("axis ", axis, " is out of range for rank ", rank));
  return *n;
}

// A non-empty `repeated` both forbids duplicates and ends the error message; an empty one allows
// them. Axes are compared after normalizing, so -1 and 2 clash at rank 3. The caller's order is
// kept.
ShapeResult<std::vector<size_t>> checked_axes(std::string_view op, std::span<const int64_t> axes, size_t rank,
                                              std::string_view repeated) {
  std::vector<size_t> out;
  for (int64_t a : axes) {
    const size_t n = TARNEL_TRY(checked_axis(op, a, rank));
    if (!repeated.empty() && std::find(out.begin(), out.end(), n) != out.end())
      return op_error(std::string(op), tarnel_ir::cat("axis ", n, " ", repeated));
    out.push_back(n);
  }
  return out;
}

// Only builds the text: axis 5 at rank 3 gives "axis 5 is outside [-3, 3)".
std::string axis_outside(int64_t axis, size_t rank) {
  return tarnel_ir::cat("axis ", axis, " is outside [-", rank, ", ", rank, ")");
}

}  // namespace tarnel_shape_inference::handlers::movement
