/*
 * Infers the resized shape from either per-axis scales or explicit target sizes. A scale is taken
 * apart into its integer significand and exponent and applied in integer arithmetic; sizes are
 * used directly or first adjusted to one common ratio. The rule for the newer form settles which
 * of the two inputs really counts as given, then which axes are resized, and only then computes
 * extents. Where values are missing the rank is kept and the dimensions become fresh.
 */
#include "shape_inference/handlers/movement/resize.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "ir/text.h"
#include "ir/try.h"
#include "shape_inference/handlers/movement/common.h"
#include "shape_inference/rule_util.h"

namespace tarnel_shape_inference::handlers::movement {

using tarnel_ir::cat;

std::string plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[400];  // the longest fixed form of a double is about 330 characters
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  // to_chars writes no terminator, so the returned end pointer sets the length.
  return std::string(buf, res.ptr);
}

// Example: extent 5 and scale 0.5 give m = 2^52 and e = -53, so the result is 5 * 2^52 shifted
// right by 53, which is 2, the floor of 2.5.
ShapeResult<int64_t> resize_extent_from_scale(int64_t extent, double scale) {
  if (!std::isfinite(scale) || !(scale > 0) || extent < 0)
    return op_error("Resize", cat("invalid scale ", plain_decimal(scale)));
  // Settled before the exponent checks: an empty dimension stays 0 even with a scale like 1e300,
  // which would otherwise be reported as overflow.
  if (extent == 0) return 0;
  // scale = m * 2^e exactly.
  const uint64_t bits = std::bit_cast<uint64_t>(scale);
  const uint64_t exp_bits = (bits >> 52) & 0x7FF;
  const uint64_t frac = bits & ((uint64_t{1} << 52) - 1);
  // Subnormal doubles have no implicit leading bit and share the fixed exponent -1074; normal ones
  // get bit 52 added.
  const uint64_t m = exp_bits == 0 ? frac : frac | (uint64_t{1} << 52);
  const int e = exp_bits == 0 ? -1074 : static_cast<int>(exp_bits) - 1075;
  // The extent is below 2^63 and m below 2^53, so the product stays below 2^116 and fits.
  const unsigned __int128 product = static_cast<unsigned __int128>(extent) * m;
  unsigned __int128 result;
  if (e < 0) {
    // The right shift is the floor. Shifting a 128-bit value by 128 or more is undefined, and the
    // product is far too small to leave anything there, so 0 is exact.
    result = -e >= 128 ? 0 : product >> -e;
  } else {
    // Compares against the limit shifted down, so the left shift below cannot lose bits; e > 127
    // is tested first to keep that shift itself defined.
    if (e > 127 || product > (static_cast<unsigned __int128>(INT64_MAX) >> e))
      return op_error("Resize", "inferred extent exceeds isize::MAX");
    result = product << e;
  }
  if (result > static_cast<unsigned __int128>(INT64_MAX))
    return op_error("Resize", cat("inferred extent ", i128_text(static_cast<i128>(result)), " exceeds isize::MAX"));
  return static_cast<int64_t>(result);
}

// For 5 * 3 / 2, q is 7 and r is 1; 2 * 1 >= 2 raises q to 8. Truncating division makes this
// half-up only for a nonnegative product and positive c, which resize ensures by requiring sizes
// and extents of at least 1.
ShapeResult<int64_t> resize_extent_from_ratio(int64_t a, int64_t b, int64_t c) {
  const i128 n = static_cast<i128>(a) * b;
  i128 q = n / c;
  const i128 r = n - q * c;
  if (2 * r >= c) ++q;
  if (q > kMaxExtent) return op_error("Resize", cat("inferred extent ", i128_text(q), " exceeds isize::MAX"));
  return static_cast<int64_t>(q);
}

bool known_empty_vector(std::span<const NodeIo> inputs, size_t position) {
  if (position >= inputs.size() || !inputs[position].type_info) return false;
  const TypeInfo& t = *inputs[position].type_info;
  // An unknown length does not equal 0, so such an input still counts as given.
  return t.rank() == 1 && t.shape[0].as_const() == 0;
}

namespace {

// Null means the values are unknown, are not floats or form a scalar. A known empty list gives a
// non-null pointer, a difference resize relies on.
const std::vector<double>* known_scales(const InferenceContext& ctx, size_t index) {
  const ShapeData* d = ctx.input_data(index);
  return d && d->floats && !d->dims.empty() ? &*d->floats : nullptr;
}

// Asks for a separate dimension per axis, so the result does not claim that any two extents are
// equal.
std::vector<DimExpr> all_fresh(InferenceContext& ctx, size_t rank) {
  std::vector<DimExpr> out;
  for (size_t i = 0; i < rank; ++i) out.push_back(ctx.fresh_dim());
  return out;
}

}  // namespace

ShapeResult<void> resize_v10(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  const size_t r = in->rank();
  const std::vector<DimExpr> dims = in->shape;
  const DataType dtype = in->dtype;
  TARNEL_TRY(validate_vector_input(ctx, 1, "Resize"));
  std::vector<DimExpr> out;
  if (const std::vector<double>* scales = known_scales(ctx, 1)) {
    if (scales->size() != r)
      return op_error("Resize", cat("scales has ", scales->size(), " values but input rank is ", r));
    for (size_t i = 0; i < r; ++i) {
      auto d = dims[i].as_const();
      // An unknown extent becomes fresh whatever its scale, even 1.
      out.push_back(d ? DimExpr::constant(TARNEL_TRY(resize_extent_from_scale(*d, (*scales)[i]))) : ctx.fresh_dim());
    }
  } else {
    out = all_fresh(ctx, r);
  }
  ctx.set_output_type(0, TypeInfo{std::move(out), dtype});
  return {};
}

ShapeResult<void> resize(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  const size_t r = in->rank();
  std::vector<DimExpr> out = in->shape;
  const DataType dtype = in->dtype;
  auto finish = [&](std::vector<DimExpr> shape) -> ShapeResult<void> {
    ctx.set_output_type(0, TypeInfo{std::move(shape), dtype});
    return {};
  };

  // Input 1 is checked in this one mode; in other modes its shape is ignored.
  if (ctx.attr_string("coordinate_transformation_mode") == "tf_crop_and_resize")
    TARNEL_TRY(validate_vector_input(ctx, 1, "Resize"));
  TARNEL_TRY(validate_vector_input(ctx, 2, "Resize"));
  TARNEL_TRY(validate_vector_input(ctx, 3, "Resize"));

  const std::vector<double>* scales = ctx.inputs.size() >= 3 ? known_scales(ctx, 2) : nullptr;
  const auto sizes = ctx.inputs.size() >= 4 ? const_ints(ctx, 3) : std::nullopt;
  // An input counts as given unless it is unwired or known to be empty, by its type or by its
  // values. This lets a node wire an empty scales vector and still use sizes.
  const bool scales_given = ctx.node_has_input(2) && !known_empty_vector(ctx.inputs, 2) && (!scales || !scales->empty());
  const bool sizes_given = ctx.node_has_input(3) && !known_empty_vector(ctx.inputs, 3) && (!sizes || !sizes->empty());
  if (scales_given && sizes_given) return op_error("Resize", "scales and sizes cannot both be provided");

  std::vector<size_t> axes;
  auto attr_axes = ctx.attr_ints("axes");
  // An empty axes list is treated like an absent one and selects every axis.
  if (attr_axes && !attr_axes->empty()) {
    axes = TARNEL_TRY(checked_axes("Resize", *attr_axes, r, "appears more than once"));
  } else {
    for (size_t i = 0; i < r; ++i) axes.push_back(i);
  }

  // Comes after the axes check, so a bad axis is reported even when no extent can be computed.
  if (!scales_given && !sizes_given) return finish(all_fresh(ctx, r));
  const std::string policy = ctx.attr_string("keep_aspect_ratio_policy").value_or("stretch");

  if (scales_given) {
    if (policy != "stretch") return op_error("Resize", "scales requires keep_aspect_ratio_policy=stretch");
    if (!scales) return finish(all_fresh(ctx, r));
    if (scales->size() != axes.size())
      return op_error("Resize", cat("scales has ", scales->size(), " values but ", axes.size(),
                                    " resize axes were selected"));
    // Scale k belongs to axes[k], not to dimension k. Shape [1, 3, 10, 7] with axes [2, 3] and
    // scales [2, 0.5] becomes [1, 3, 20, 3].
    for (size_t k = 0; k < axes.size(); ++k) {
      auto d = out[axes[k]].as_const();
      out[axes[k]] = d ? DimExpr::constant(TARNEL_TRY(resize_extent_from_scale(*d, (*scales)[k]))) : ctx.fresh_dim();
    }
    return finish(std::move(out));
  }

  if (!sizes) return finish(all_fresh(ctx, r));
  std::vector<int64_t> target = *sizes;
  if (target.size() != axes.size())
    return op_error("Resize", cat("sizes has ", target.size(), " values but ", axes.size(),
                                  " resize axes were selected"));
  if (policy == "not_larger" || policy == "not_smaller") {
    std::vector<int64_t> extents;
    for (size_t x : axes) {
      auto d = out[x].as_const();
      // The common ratio depends on every selected extent, so one unknown leaves all of them
      // undetermined.
      if (!d) return finish(all_fresh(ctx, r));
      extents.push_back(*d);
    }
    // Keeps zero out of the ratio's denominator and negative values out of the rounding.
    for (size_t k = 0; k < axes.size(); ++k)
      if (target[k] < 1 || extents[k] < 1) return finish(all_fresh(ctx, r));
    // The pair with the smallest (not_larger) or largest (not_smaller) ratio
    // size/extent, compared by cross products; the earlier pair wins a tie.
    size_t chosen = 0;
    for (size_t k = 1; k < axes.size(); ++k) {
      // Example: extents [10, 20] and sizes [5, 5] under not_larger compare 5 * 10 with 5 * 20, so
      // the second pair wins; its ratio 5/20 gives 10 -> 2.5 -> 3 and 20 -> 5.
      const i128 lhs = static_cast<i128>(target[k]) * extents[chosen];
      const i128 rhs = static_cast<i128>(target[chosen]) * extents[k];
      if (policy == "not_larger" ? lhs < rhs : lhs > rhs) chosen = k;
    }
    const int64_t num = target[chosen], den = extents[chosen];
    for (size_t k = 0; k < axes.size(); ++k) target[k] = TARNEL_TRY(resize_extent_from_ratio(extents[k], num, den));
  } else if (policy != "stretch") {
    return op_error("Resize", cat("unknown keep_aspect_ratio_policy ", policy));
  }
  // A size below 1 reaches this point only under stretch and yields an unknown extent instead of
  // an error.
  for (size_t k = 0; k < axes.size(); ++k)
    out[axes[k]] = target[k] >= 1 ? DimExpr::constant(target[k]) : ctx.fresh_dim();
  return finish(std::move(out));
}

}  // namespace tarnel_shape_inference::handlers::movement
