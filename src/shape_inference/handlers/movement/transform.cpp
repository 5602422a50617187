/*
 * Derives output shapes as lists of dimension expressions, each a constant or a symbol. A rule
 * reads the type of input 0 from the context, and often known integer values from input 1 or an
 * attribute, then stores the new shape as output 0 with the element type unchanged. Missing facts
 * end a rule successfully with the output unset, while known values that contradict each other
 * return an error. Where the rank is certain but an extent is not, a fresh symbol fills the place.
 * The versioned Squeeze and Unsqueeze entry points only fetch the axes and then share one body.
 */
#include "shape_inference/handlers/movement/transform.h"

#include <algorithm>
#include <string>

#include "ir/text.h"
#include "ir/try.h"
#include "shape_inference/broadcast_axes.h"
#include "shape_inference/handlers/movement/common.h"
#include "shape_inference/rule_util.h"

namespace tarnel_shape_inference::handlers::movement {

using tarnel_ir::cat;

namespace {

// An Unsqueeze with unknown axis values but a known axis count gets that many
// fresh extents; past this rank the count cannot describe a real tensor, so
// the rule gives up instead of building an absurd list.
constexpr uint64_t kMaxUnsqueezedRank = 1 << 16;

bool contains(const std::vector<size_t>& v, size_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

// Output axis i takes the extent of input axis perm[i], so shape [2, 3, 5] with perm [2, 0, 1]
// gives [5, 2, 3].
ShapeResult<void> transpose(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  const size_t r = in->rank();
  std::vector<size_t> perm;
  if (auto attr = ctx.attr_ints("perm")) {
    perm = TARNEL_TRY(checked_axes("Transpose", *attr, r));
  } else {
    // Without the attribute the axes are reversed. The test comes before the decrement, so i runs
    // from r - 1 down to 0 and rank 0 leaves perm empty.
    for (size_t i = r; i-- > 0;) perm.push_back(i);
  }
  // The right length plus the absence of repeats in the loop below makes perm a full permutation.
  // The lookup in seen has no bound test of its own and relies on the axes being below r.
  if (perm.size() != r) return op_error("Transpose", cat("perm length ", perm.size(), " != rank ", r));
  std::vector<bool> seen(r, false);
  for (size_t p : perm) {
    if (seen[p]) return op_error("Transpose", "perm must contain each axis exactly once");
    seen[p] = true;
  }
  std::vector<DimExpr> out;
  out.reserve(r);
  for (size_t p : perm) out.push_back(in->shape[p]);
  ctx.set_output_type(0, TypeInfo{std::move(out), in->dtype});
  return {};
}

// Copies the target into out while multiplying its entries, apart from -1, into known, and then
// solves for the -1. For input [2, 3, 4] and target [0, -1], the 0 copies the 2, known becomes 2
// and the -1 becomes 24 / 2 = 12.
ShapeResult<void> reshape(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  const bool allowzero = ctx.attr_int("allowzero").value_or(0) != 0;
  if (ctx.inputs.size() < 2 || !ctx.input_data(1)) return {};
  const std::vector<DimExpr>& target = ctx.input_data(1)->ints;
  const size_t r = in->rank();

  const DimExpr input_product = DimExpr::product(in->shape);
  DimExpr known = DimExpr::constant(1);
  std::vector<DimExpr> out;
  out.reserve(target.size());
  size_t minus_ones = 0, minus_one_at = 0;
  for (size_t i = 0; i < target.size(); ++i) {
    const DimExpr& t = target[i];
    const auto c = t.as_const();
    if (c == -1) {
      ++minus_ones;
      minus_one_at = i;
      // The 1 only holds the position until the quotient is written to out[minus_one_at]; known is
      // left alone so that the unknown factor stays out of the product.
      out.push_back(DimExpr::constant(1));
    } else if (c && *c < -1) {
      return op_error("Reshape", cat("target dimension ", *c, " is invalid"));
    } else if (c == 0 && !allowzero) {
      if (i >= r) return op_error("Reshape", cat("0 at target index ", i, " has no corresponding input dimension"));
      out.push_back(in->shape[i]);
      known = DimExpr::mul(known, in->shape[i]);
    } else {
      // Symbolic entries arrive here too and are passed on as they are. So does a literal 0 under
      // allowzero, which multiplies known by zero.
      out.push_back(t);
      known = DimExpr::mul(known, t);
    }
  }
  if (minus_ones > 1) return op_error("Reshape", cat("at most one dimension may be -1, found ", minus_ones));
  // With a literal 0 the target product is zero whatever the -1 stands for, so the -1 would have
  // no unique value.
  if (allowzero && minus_ones == 1 && std::any_of(target.begin(), target.end(), [](const DimExpr& t) { return t.as_const() == 0; }))
    return op_error("Reshape", "allowzero=1 does not permit 0 and -1 in the same target shape");
  if (minus_ones == 1) {
    // Even without allowzero the product can be zero, because a 0 entry may have copied an input
    // extent that is itself 0.
    if (known.as_const() == 0)
      return op_error("Reshape", "cannot infer -1 dimension when the remaining target product is zero");
    auto inferred = DimExpr::checked_div(input_product, known);
    if (!inferred) {
      // Two constants that do not divide, such as 10 elements against a known product of 4, prove
      // a contradiction. With a symbol on either side nothing is proved, so the -1 gets a fresh
      // symbol.
      if (input_product.is_const() && known.is_const())
        return op_error("Reshape", "input element count is not divisible by the known target dimensions");
      inferred = ctx.fresh_dim();
    }
    out[minus_one_at] = std::move(*inferred);
  } else {
    // The counts are compared only if both are constants; otherwise the target is taken as given.
    const auto a = input_product.as_const(), b = known.as_const();
    if (a && b && *a != *b)
      return op_error("Reshape", cat("input element count ", *a, " does not match target element count ", *b));
  }
  ctx.set_output_type(0, TypeInfo{std::move(out), in->dtype});
  return {};
}

// Merges the axes before axis into one extent and the remaining ones into a second: [2, 3, 4, 5]
// with axis 2 gives [6, 20].
ShapeResult<void> flatten(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  const i128 r = static_cast<i128>(in->rank());
  i128 axis = ctx.attr_int("axis").value_or(1);
  // Out-of-range axes are clamped, which keeps the iterator below inside the shape. At rank 3,
  // axis -5 becomes 0 and axis 7 becomes 3.
  axis = axis < 0 ? std::max<i128>(axis + r, 0) : std::min(axis, r);
  const auto split = in->shape.begin() + static_cast<ptrdiff_t>(axis);
  std::vector<DimExpr> head(in->shape.begin(), split), tail(split, in->shape.end());
  ctx.set_output_type(0, TypeInfo{{DimExpr::product(head), DimExpr::product(tail)}, in->dtype});
  return {};
}

ShapeResult<void> squeeze_v1(InferenceContext& ctx) { return squeeze_common(ctx, ctx.attr_ints("axes")); }

ShapeResult<void> squeeze_v13(InferenceContext& ctx) {
  // A wired axes input whose values are unknown could name any axis.
  if (ctx.node_has_input(1) && !const_ints(ctx, 1)) return {};
  // Having no list at this point means that input 1 is not wired, and squeeze_common then drops
  // the axes whose extent is 1.
  return squeeze_common(ctx, const_ints(ctx, 1));
}

ShapeResult<void> squeeze_common(InferenceContext& ctx, std::optional<std::vector<int64_t>> axes) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  const size_t r = in->rank();
  std::vector<DimExpr> out;
  if (axes) {
    const std::vector<size_t> listed = TARNEL_TRY(checked_axes(ctx.op_type(), *axes, r, "is specified more than once"));
    for (size_t axis : listed) {
      auto c = in->shape[axis].as_const();
      if (!c) return {};  // a symbolic extent might be 1 at run time
      if (*c != 1)
        return op_error(ctx.op_type(), cat("cannot squeeze axis ", axis, " with non-singleton extent ", *c));
    }
    // Walking the input axes in order makes the result independent of the order in which the axes
    // were listed.
    for (size_t i = 0; i < r; ++i)
      if (!contains(listed, i)) out.push_back(in->shape[i]);
  } else {
    for (const DimExpr& d : in->shape) {
      auto c = d.as_const();
      // One symbolic extent leaves even the output rank open, so no shape can be set.
      if (!c) return {};
      if (*c != 1) out.push_back(d);
    }
  }
  // Removing axes of extent 1 changes neither the number nor the order of elements, so known
  // values stay valid.
  if (const ShapeData* data = ctx.input_data(0)) ctx.set_output_shape_data(0, *data);
  ctx.set_output_type(0, TypeInfo{std::move(out), in->dtype});
  return {};
}

ShapeResult<void> unsqueeze_v1(InferenceContext& ctx) { return unsqueeze_common(ctx, ctx.attr_ints("axes")); }

// Uses the axis values if they are known and otherwise falls back to their count. A rank 2 input
// with an axes input of shape [3] and unknown values gets five fresh extents.
ShapeResult<void> unsqueeze_v13(InferenceContext& ctx) {
  TARNEL_TRY(validate_vector_input(ctx, 1, "Unsqueeze"));
  if (ctx.inputs.empty()) return {};
  if (auto axes = const_ints(ctx, 1)) return unsqueeze_common(ctx, std::move(axes));
  // Only the number of axes is known: the output rank, not where the 1s go.
  const TypeInfo* in = ctx.input_type(0);
  const TypeInfo* axes_type = ctx.input_type(1);
  if (!in || !axes_type || axes_type->rank() != 1) return {};
  auto count = axes_type->shape[0].as_const();
  // The count is tested for being negative before the cast to unsigned, and the rank limit bounds
  // the loop below.
  if (!count || *count < 0 || in->rank() + static_cast<uint64_t>(*count) > kMaxUnsqueezedRank) return {};
  std::vector<DimExpr> out;
  // The input's own extents are replaced by symbols as well, since an inserted axis could move
  // them to another position.
  for (uint64_t i = 0; i < in->rank() + static_cast<uint64_t>(*count); ++i) out.push_back(ctx.fresh_dim());
  ctx.set_output_type(0, TypeInfo{std::move(out), in->dtype});
  return {};
}

// Axes name positions in the output, so they are normalized against n, the input rank plus the
// number of axes. Shape [3, 4] with axes [0, -1] has n = 4, listed [0, 3] and result [1, 3, 4, 1].
ShapeResult<void> unsqueeze_common(InferenceContext& ctx, std::optional<std::vector<int64_t>> axes) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in || !axes) return {};
  const size_t n = in->rank() + axes->size();
  std::vector<size_t> listed;
  for (int64_t a : *axes) {
    auto p = normalize_axis(a, n);
    if (!p) return op_error(ctx.op_type(), cat("axis ", a, " is out of range for output rank ", n));
    // Duplicates are looked for after normalization, so 0 and -4 collide at output rank 4. The
    // fill loop depends on this: a repeat would leave more unlisted positions than input axes, and
    // next would run past the end of the input shape.
    if (contains(listed, *p)) return op_error(ctx.op_type(), cat("axis ", *p, " is specified more than once"));
    listed.push_back(*p);
  }
  std::vector<DimExpr> out;
  out.reserve(n);
  size_t next = 0;
  for (size_t p = 0; p < n; ++p) out.push_back(contains(listed, p) ? DimExpr::constant(1) : in->shape[next++]);
  // A known scalar turned into a one-element vector keeps its value.
  const ShapeData* data = ctx.input_data(0);
  if (data && data->is_scalar() && listed.size() == 1 && listed[0] == 0)
    ctx.set_output_shape_data(0, ShapeData::vector(data->dtype, data->ints));
  ctx.set_output_type(0, TypeInfo{std::move(out), in->dtype});
  return {};
}

// The broadcast goes both ways, so the result can differ from the target: input [3, 1] with target
// [2, 1, 4] gives [2, 3, 4].
ShapeResult<void> expand(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  TARNEL_TRY(validate_vector_input(ctx, 1, "Expand"));
  if (ctx.inputs.size() < 2 || !ctx.input_data(1)) return {};
  const std::vector<DimExpr> target = ctx.input_data(1)->ints;
  for (const DimExpr& t : target) {
    auto c = t.as_const();
    if (c && *c < 0) return op_error("Expand", cat("target extent ", *c, " is outside 0..=isize::MAX"));
  }
  const std::vector<DimExpr> dims = in->shape;
  auto out = TARNEL_TRY(broadcast_axes(
      dims, target, [&ctx](const DimExpr& a, const DimExpr& b, size_t i) -> ShapeResult<DimExpr> {
        // Only two different constants, neither of them 1, prove a mismatch; pairs with a symbol
        // go to broadcast_dim.
        auto ca = a.as_const(), cb = b.as_const();
        if (ca && cb && *ca != *cb && *ca != 1 && *cb != 1)
          return op_error("Expand", cat("incompatible broadcast dims ", *ca, " and ", *cb, " at axis ", i));
        return ctx.broadcast_dim(a, b);
      }));
  ctx.set_output_type(0, TypeInfo{std::move(out), in->dtype});
  return {};
}

// Builds [N, C, spatial extents], with C found by dividing axis 1 by the product of the block
// shape and the rest copied from input 1. Input [1, 12, 9] with block [2, 2] and image [6, 6]
// gives [1, 3, 6, 6].
ShapeResult<void> col2im(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  if (in->rank() != 3) return rank_error("Col2Im", 0, in->rank(), "expected [N, C * prod(block_shape), L]");
  TARNEL_TRY(validate_vector_input(ctx, 1, "Col2Im"));
  TARNEL_TRY(validate_vector_input(ctx, 2, "Col2Im"));
  std::optional<DimExpr> channels;
  if (auto block = ctx.inputs.size() >= 3 ? const_ints(ctx, 2) : std::nullopt) {
    int64_t prod = 1;
    bool overflow = false;
    // Once overflow is set, the short circuit skips the remaining multiplications, so a later one
    // cannot clear the flag.
    for (int64_t b : *block) overflow = overflow || __builtin_mul_overflow(prod, b, &prod);
    if (!overflow && prod > 0) channels = DimExpr::checked_div(in->shape[1], DimExpr::constant(prod));
  }
  if (!channels) channels = ctx.fresh_dim();
  // The length of input 1 also fixes the output rank, so nothing can be set without its values,
  // whereas an unknown channel count costs just one symbol.
  if (ctx.inputs.size() < 2 || !ctx.input_data(1)) return {};
  std::vector<DimExpr> out{in->shape[0], std::move(*channels)};
  for (const DimExpr& v : ctx.input_data(1)->ints) {
    auto c = v.as_const();
    if (c && *c < 0) return op_error("Col2Im", cat("inferred extent ", *c, " is outside 0..=isize::MAX"));
    out.push_back(v);
  }
  ctx.set_output_type(0, TypeInfo{std::move(out), in->dtype});
  return {};
}

// Replaces the extents of the selected axes and keeps the others: [10, 20, 3] with axes [0, 1] and
// sizes [8, 24] gives [8, 24, 3].
ShapeResult<void> center_crop_pad(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  TARNEL_TRY(validate_vector_input(ctx, 1, "CenterCropPad"));
  const size_t r = in->rank();
  std::vector<size_t> axes;
  if (auto attr = ctx.attr_ints("axes")) {
    axes = TARNEL_TRY(checked_axes("CenterCropPad", *attr, r));
  } else {
    for (size_t i = 0; i < r; ++i) axes.push_back(i);
  }
  const ShapeData* sizes = ctx.inputs.size() >= 2 ? ctx.input_data(1) : nullptr;
  std::vector<DimExpr> out = in->shape;
  for (size_t k = 0; k < axes.size(); ++k) {
    std::optional<int64_t> c;
    // Entry k of the sizes belongs to axes[k], not to axis k. A missing list, a list that is too
    // short or a symbolic entry leaves c empty, and that axis gets a fresh extent.
    if (sizes && k < sizes->ints.size()) c = sizes->ints[k].as_const();
    if (c && *c < 0) return op_error("CenterCropPad", cat("inferred extent ", *c, " is outside 0..=isize::MAX"));
    out[axes[k]] = c ? DimExpr::constant(*c) : ctx.fresh_dim();
  }
  ctx.set_output_type(0, TypeInfo{std::move(out), in->dtype});
  return {};
}

}  // namespace tarnel_shape_inference::handlers::movement
