/*
 * Infers shapes for operators whose output length follows from constant inputs, plus a running sum
 * that keeps its input type. When the constants are known the extents are computed exactly and
 * checked against the largest allowed size; otherwise fresh dimensions stand in, so the rank is
 * still known. Range tries exact integer arithmetic first and falls back to floating point.
 */
#include "shape_inference/handlers/sequence.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "ir/text.h"
#include "ir/try.h"
#include "shape_inference/handlers/movement/common.h"
#include "shape_inference/rule_util.h"

namespace tarnel_shape_inference::handlers::sequence {

using movement::const_ints;
using tarnel_ir::cat;

// Multiplies each extent by its repeat count: [2, n] with repeats [3, 2] gives [6, 2n].
ShapeResult<void> tile(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  const std::vector<DimExpr> dims = in->shape;
  const DataType dtype = in->dtype;
  const size_t r = dims.size();
  // Used when the repeats are unknown; the output rank still equals the input rank.
  auto all_fresh = [&] {
    std::vector<DimExpr> out;
    for (size_t i = 0; i < r; ++i) out.push_back(ctx.fresh_dim());
    ctx.set_output_type(0, TypeInfo{std::move(out), dtype});
    return ShapeResult<void>{};
  };
  if (ctx.inputs.size() < 2) return all_fresh();
  if (const TypeInfo* rep = ctx.input_type(1); rep && rep->rank() != 1)
    return rank_error("Tile", 1, rep->rank(), "repeats must be a 1-D tensor");
  const auto repeats = const_ints(ctx, 1);
  if (!repeats) return all_fresh();
  if (repeats->size() != r)
    return op_error("Tile", cat("repeats has ", repeats->size(), " values but input rank is ", r));
  std::vector<DimExpr> out;
  out.reserve(r);
  for (size_t i = 0; i < r; ++i) {
    const int64_t t = (*repeats)[i];
    // A negative repeat leaves only its own axis unknown and does not fail the node.
    if (t < 0) {
      out.push_back(ctx.fresh_dim());
      continue;
    }
    // Widening before the multiplication keeps the product exact for the comparison. Symbolic
    // extents cannot be checked here.
    if (auto d = dims[i].as_const(); d && static_cast<i128>(*d) * t > kMaxExtent)
      return op_error("Tile", cat("output extent ", *d, " * ", t, " exceeds isize::MAX"));
    out.push_back(DimExpr::mul(dims[i], DimExpr::constant(t)));
  }
  ctx.set_output_type(0, TypeInfo{std::move(out), dtype});
  return {};
}

namespace {

// ceil((limit - start) / delta) clamped below at 0, in the element type's own
// float arithmetic; none when any value is not finite or delta is 0.
template <class F>
ShapeResult<std::optional<int64_t>> float_count(double start_in, double limit_in, double delta_in) {
  const F start = static_cast<F>(start_in), limit = static_cast<F>(limit_in), delta = static_cast<F>(delta_in);
  if (!std::isfinite(start) || !std::isfinite(limit) || !std::isfinite(delta) || delta == 0)
    return std::optional<int64_t>{};
  // Start 0, limit 5 and delta 2 give ceil(2.5) = 3, while a delta pointing away from the limit
  // gives a negative quotient and so length 0.
  F c = std::ceil((limit - start) / delta);
  if (std::isnan(c) || c < 0) c = 0;
  // The bound is 2^63, which both float types hold exactly; anything below it fits the int64_t
  // cast on the next line.
  if (std::isinf(c) || c >= static_cast<F>(9223372036854775808.0)) return op_error("Range", "output length exceeds isize::MAX");
  return std::optional<int64_t>{static_cast<int64_t>(c)};
}

std::optional<double> float_scalar(const InferenceContext& ctx, size_t i) {
  const ShapeData* d = ctx.input_data(i);
  if (!d || !d->dims.empty() || !d->floats || d->floats->size() != 1) return std::nullopt;
  return (*d->floats)[0];
}

}  // namespace

ShapeResult<void> range(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  const DataType dtype = in->dtype;
  std::optional<int64_t> count;
  std::optional<std::vector<int64_t>> ints[3];
  // Integers are used only if all three inputs are known single values; one failure ends the loop
  // and selects the float branch.
  bool int_path = ctx.inputs.size() >= 3;
  for (size_t i = 0; int_path && i < 3; ++i) {
    ints[i] = const_ints(ctx, i);
    int_path = ints[i] && ints[i]->size() == 1;
  }
  if (int_path) {
    const i128 start = (*ints[0])[0], limit = (*ints[1])[0], delta = (*ints[2])[0];
    if (delta != 0) {
      const i128 diff = limit - start;
      i128 n = 0;
      // Rounds the division up on magnitudes. Start 10, limit 3 and delta -3 give (7 + 3 - 1) / 3
      // = 3, for the values 10, 7 and 4. The 128-bit operands keep the difference and the
      // negations from overflowing.
      if ((diff > 0 && delta > 0) || (diff < 0 && delta < 0)) {
        const i128 ad = diff < 0 ? -diff : diff, as = delta < 0 ? -delta : delta;
        n = (ad + as - 1) / as;
      }
      if (n > kMaxExtent) return op_error("Range", "output length exceeds isize::MAX");
      count = static_cast<int64_t>(n);
    }
  } else {
    auto s = float_scalar(ctx, 0), l = float_scalar(ctx, 1), d = float_scalar(ctx, 2);
    if (s && l && d) {
      if (dtype == DataType::Float64) count = TARNEL_TRY(float_count<double>(*s, *l, *d));
      if (dtype == DataType::Float32) count = TARNEL_TRY(float_count<float>(*s, *l, *d));
    }
  }
  // A delta of 0, unknown inputs or float data of another element type leave count empty, so the
  // length becomes symbolic.
  DimExpr n = count ? DimExpr::constant(*count) : ctx.fresh_dim();
  ctx.set_output_type(0, TypeInfo{{std::move(n)}, dtype});
  return {};
}

ShapeResult<void> cum_sum(InferenceContext& ctx) {
  if (const TypeInfo* in = ctx.input_type(0)) ctx.set_output_type(0, *in);
  return {};
}

}  // namespace tarnel_shape_inference::handlers::sequence
