/*
 * Works out extents for convolution, pooling, unpooling, padding and sampling-grid operators. The
 * window rules handle axes 0 and 1 separately and then loop over the n = rank - 2 spatial axes,
 * where pads holds n begin values followed by n end values. Known extents go through 128-bit
 * arithmetic and are narrowed after a range check, while unknown ones become fresh symbols so that
 * the rank survives. The pool and max_unpool rules read their lists through the strict pool_list,
 * whereas conv and conv_transpose use int_list, which fits a list to the length needed.
 */
#include "shape_inference/handlers/pooling.h"

#include <algorithm>
#include <optional>
#include <string>

#include "ir/text.h"
#include "ir/try.h"
#include "shape_inference/handlers/movement/common.h"
#include "shape_inference/registry.h"

namespace tarnel_shape_inference::handlers::pooling {

using tarnel_ir::cat;

void register_handlers(InferenceRegistry& registry) {
  registry.register_handler("", "Conv", 1, conv);
  registry.register_handler("", "ConvTranspose", 1, conv_transpose);
  for (const char* op : {"MaxPool", "AveragePool", "LpPool"}) registry.register_handler("", op, 1, pool);
  for (const char* op : {"GlobalAveragePool", "GlobalMaxPool", "GlobalLpPool"})
    registry.register_handler("", op, 1, global_pool);
  registry.register_handler("", "MaxUnpool", 9, max_unpool);
  registry.register_handler("", "MaxUnpool", 11, max_unpool);
  registry.register_handler("", "Pad", 1, pad);
  registry.register_handler("", "GridSample", 16, grid_sample);
  registry.register_handler("", "AffineGrid", 20, affine_grid);
}

// A missing attribute and an unrecognized text both end as NotSet, which makes the explicit pads
// count.
AutoPad auto_pad(const InferenceContext& ctx) {
  auto text = ctx.attr_string("auto_pad");
  if (text == "SAME_UPPER") return AutoPad::SameUpper;
  if (text == "SAME_LOWER") return AutoPad::SameLower;
  if (text == "VALID") return AutoPad::Valid;
  return AutoPad::NotSet;
}

// Returns exactly n values, so callers can index without checking: a short list is filled up at
// the end and a long one is cut. For n = 4 and fill 0, [1] becomes [1, 0, 0, 0].
std::vector<int64_t> int_list(const InferenceContext& ctx, std::string_view name, size_t n, int64_t fill) {
  std::vector<int64_t> out = ctx.attr_ints(name).value_or(std::vector<int64_t>{});
  out.resize(n, fill);
  return out;
}

// A list of the wrong length is an error here, not something to repair. An absent list is an error
// if required, and otherwise yields n copies of 1 or 0.
ShapeResult<std::vector<int64_t>> pool_list(const InferenceContext& ctx, std::string_view name, size_t n,
                                            bool fill_ones, bool required) {
  if (auto v = ctx.attr_ints(name)) {
    if (v->size() != n) {
      // For pads, n is already twice the spatial rank, so it is halved for the message.
      const size_t spatial = name == "pads" ? n / 2 : n;
      return op_error(ctx.op_type(),
                      cat("attribute ", name, " has ", v->size(), " values but spatial rank is ", spatial));
    }
    return *v;
  }
  if (required) return attribute_error(ctx.op_type(), std::string(name));
  return std::vector<int64_t>(n, fill_ones ? 1 : 0);
}

namespace {

// Integer division in C++ truncates toward zero, so a quotient with a remainder and operands of
// opposite sign is lowered by one: -3 / 2 yields -1 and then -2. The divisor must not be zero.
i128 floor_div(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
// Rounds up by negating twice: for 5 and 2, floor_div(-5, 2) is -3 and the result is 3.
i128 ceil_div(i128 a, i128 b) { return -floor_div(-a, b); }

// Exact arithmetic that reports leaving the 128-bit range as none.
std::optional<i128> add128(i128 a, i128 b) {
  i128 r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::optional<i128> mul128(i128 a, i128 b) {
  i128 r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

const char* const kRankDetail = "expected [N, C, D1, …]";

// Kernel extents for Conv and ConvTranspose: the attribute (missing positions
// are 1), else the weight's spatial extents when it has the input's rank,
// else ones.
std::vector<int64_t> conv_kernel(const InferenceContext& ctx, const TypeInfo& in, size_t n) {
  if (auto k = ctx.attr_ints("kernel_shape")) {
    k->resize(n, 1);
    return *k;
  }
  std::vector<int64_t> out(n, 1);
  const TypeInfo* w = ctx.inputs.size() >= 2 ? ctx.input_type(1) : nullptr;
  // Equal ranks are what make 2 + i a valid index into the weight's shape, since n is the input
  // rank less 2.
  if (w && w->rank() == in.rank())
    for (size_t i = 0; i < n; ++i) out[i] = w->shape[2 + i].as_const().value_or(1);
  return out;
}

// The range test comes before the narrowing cast. An empty, negative or too large value becomes a
// fresh symbol and not an error.
DimExpr extent_or_fresh(InferenceContext& ctx, std::optional<i128> v) {
  if (v && *v >= 0 && *v <= kMaxExtent) return DimExpr::constant(static_cast<int64_t>(*v));
  return ctx.fresh_dim();
}

}  // namespace

// Counts the window positions along one axis; the stride must be positive. Input 7 with kernel 3,
// stride 2, dilation 1 and no padding has window 3, so o is 4 and the result is 4 / 2 + 1 = 3.
ShapeResult<i128> checked_pool_extent(std::string_view op, i128 input, const PoolWindow& w) {
  auto overflowed = [&] { return op_error(std::string(op), "pooling window arithmetic overflowed"); };
  // The window terms are 64-bit, so only a caller's huge input can overflow.
  const i128 window = (static_cast<i128>(w.kernel) - 1) * w.dilation + 1;
  const auto lead = add128(input, w.pad_begin);
  const auto padded = lead ? add128(*lead, w.pad_end) : std::nullopt;
  const auto o = padded ? add128(*padded, -window) : std::nullopt;
  // A value in o implies one in lead, which is why lead can be dereferenced further down without a
  // test.
  if (!o) return overflowed();
  // The lower limit of -1 turns a window larger than the padded input into a count of 0: input 1
  // with kernel 5 and stride 1 gives o = -4, then -1, then 0.
  if (!w.ceil_mode) return std::max<i128>(floor_div(*o, w.stride), -1) + 1;
  const i128 c = std::max<i128>(ceil_div(*o, w.stride), -1);
  const auto start = mul128(c, w.stride);
  if (!start) return overflowed();
  // In ceil mode c is the index of the last window, and that window counts only if it starts
  // before the end padding. Input 6, kernel 3 and stride 2 give c = 2 and start 4, so 3 windows.
  // Input 3, kernel 2 and stride 3 give c = 1 and start 3, which is not below 3, so 1 window.
  return *start < *lead ? c + 1 : c;
}

// Requires kernel_shape and rejects windows that cannot fit the extent range, even for symbolic
// inputs. Only the extents that depend on an unknown input become symbols.
ShapeResult<void> pool(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  const std::string op = ctx.op_type();
  if (in->rank() < 2) return rank_error(op, 0, in->rank(), kRankDetail);
  const TypeInfo type = *in;
  const size_t n = type.rank() - 2;
  const auto kernel = TARNEL_TRY(pool_list(ctx, "kernel_shape", n, false, true));
  const auto strides = TARNEL_TRY(pool_list(ctx, "strides", n, true, false));
  const auto dilations = TARNEL_TRY(pool_list(ctx, "dilations", n, true, false));
  const auto pads = TARNEL_TRY(pool_list(ctx, "pads", 2 * n, false, false));
  // Explicit pads override auto_pad: the mode is NotSet as soon as the attribute exists, even if
  // its values are all zero.
  const AutoPad mode = ctx.attr_ints("pads") ? AutoPad::NotSet : auto_pad(ctx);
  const bool ceil_mode = ctx.attr_int("ceil_mode").value_or(0) != 0;

  std::vector<DimExpr> out{type.shape[0], type.shape[1]};
  for (size_t i = 0; i < n; ++i) {
    const PoolWindow w{kernel[i], strides[i], dilations[i], pads[i], pads[n + i], ceil_mode};
    if (w.kernel <= 0 || w.stride <= 0 || w.dilation <= 0)
      return op_error(op, "kernel_shape, strides, and dilations must be positive");
    const i128 effective = (static_cast<i128>(w.kernel) - 1) * w.dilation + 1;
    // This limit and the one on padding need no input extent, so an impossible window is reported
    // for symbolic inputs too.
    if (effective > kMaxExtent) return op_error(op, cat("effective kernel ", i128_text(effective), " exceeds isize::MAX"));
    const i128 padding = static_cast<i128>(w.pad_begin) + w.pad_end;
    if (padding > kMaxExtent) return op_error(op, cat("padding extent ", i128_text(padding), " exceeds isize::MAX"));
    const auto known = type.shape[2 + i].as_const();
    if (known && *known + padding > kMaxExtent)
      return op_error(op, cat("padded input extent ", i128_text(*known + padding), " exceeds isize::MAX"));
    std::optional<i128> extent;
    switch (mode) {
      case AutoPad::SameUpper:
      case AutoPad::SameLower:
        // Under the SAME modes only the stride matters: extent 7 with stride 2 gives 4 for
        // whatever valid kernel.
        if (known) extent = ceil_div(*known, w.stride);
        break;
      case AutoPad::NotSet:
        if (known) {
          extent = TARNEL_TRY(checked_pool_extent(op, *known, w));
        } else {
          // An input of 0 gives the count that the padding alone guarantees, which is a lower
          // bound for the unknown extent. It serves only for the limit check; extent stays empty
          // and a fresh symbol follows.
          const i128 bound = TARNEL_TRY(checked_pool_extent(op, 0, w));
          if (bound > kMaxExtent)
            return op_error(op, cat("guaranteed pooling extent lower bound ", i128_text(bound), " exceeds isize::MAX"));
        }
        break;
      case AutoPad::Valid:
        if (known) extent = TARNEL_TRY(checked_pool_extent(op, *known, PoolWindow{w.kernel, w.stride, w.dilation, 0, 0, ceil_mode}));
        break;
    }
    if (!extent) {
      out.push_back(ctx.fresh_dim());
      continue;
    }
    if (*extent > kMaxExtent) return op_error(op, cat("inferred extent ", i128_text(*extent), " exceeds isize::MAX"));
    out.push_back(DimExpr::constant(static_cast<int64_t>(*extent)));
  }
  // This call copies out and the next one moves it, so the two must stay in this order. Output 1
  // has the same shape with Int64 elements, the type MaxPool uses for its indices.
  ctx.set_output_type(0, TypeInfo{out, type.dtype});
  ctx.set_output_type(1, TypeInfo{std::move(out), DataType::Int64});
  return {};
}

// Takes the channel count from axis 0 of the weight and each spatial extent from the window
// formula. Input 5 with kernel 3, stride 2 and pads 1 and 1 has span 2 and padded 4, so the extent
// is 4 / 2 + 1 = 3.
ShapeResult<void> conv(InferenceContext& ctx) {
  if (ctx.inputs.empty()) return {};
  const TypeInfo* w = ctx.inputs.size() >= 2 ? ctx.input_type(1) : nullptr;
  DimExpr channels = w && w->rank() >= 1 ? w->shape[0] : ctx.fresh_dim();
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  if (in->rank() < 3) return rank_error(ctx.op_type(), 0, in->rank(), kRankDetail);
  const TypeInfo type = *in;
  const size_t n = type.rank() - 2;
  const auto kernel = conv_kernel(ctx, type, n);
  const auto strides = int_list(ctx, "strides", n, 1);
  const auto dilations = int_list(ctx, "dilations", n, 1);
  const auto pads = int_list(ctx, "pads", 2 * n, 0);
  // A recognized auto_pad mode applies here even if pads are given, unlike in pool.
  const AutoPad mode = auto_pad(ctx);
  const bool ceil_mode = ctx.attr_int("ceil_mode").value_or(0) != 0;

  std::vector<DimExpr> out{type.shape[0], std::move(channels)};
  for (size_t i = 0; i < n; ++i) {
    const auto known = type.shape[2 + i].as_const();
    const i128 s = strides[i];
    // The stride is the divisor in all the formulas below. A value of zero or less makes the
    // extent unknown here, where pool returns an error.
    if (!known || s <= 0) {
      out.push_back(ctx.fresh_dim());
      continue;
    }
    // The span is the distance from the first to the last kernel element: kernel 3 with dilation 2
    // gives 4.
    const i128 x = *known, span = static_cast<i128>(dilations[i]) * (static_cast<i128>(kernel[i]) - 1);
    i128 extent;
    if (mode == AutoPad::SameUpper || mode == AutoPad::SameLower) {
      extent = floor_div(x + s - 1, s);
    } else if (mode == AutoPad::Valid) {
      // VALID uses neither pads nor ceil_mode: x = 7, span 2 and stride 2 give 4 / 2 + 1 = 3.
      extent = floor_div(x - span - 1, s) + 1;
    } else {
      const i128 padded = x + pads[i] + pads[n + i] - span - 1;
      // Adding s - 1 first makes the floor division round up. With padded 3 and stride 2, ceil
      // mode gives 2 + 1 = 3 and floor mode gives 1 + 1 = 2.
      extent = ceil_mode ? floor_div(padded + s - 1, s) + 1 : floor_div(padded, s) + 1;
    }
    // The attribute arithmetic can leave the 64-bit range only with absurd
    // attribute values; such an extent is unknown rather than wrapped.
    if (extent <= 0)
      out.push_back(DimExpr::constant(0));
    else
      out.push_back(extent_or_fresh(ctx, extent));
  }
  ctx.set_output_type(0, TypeInfo{std::move(out), type.dtype});
  return {};
}

// Applies the convolution formula in reverse unless output_shape fixes the extents. Input 3 with
// kernel 3, stride 2, dilation 1, pads 1 and 1 and output padding 1 gives 4 + 2 + 1 + 1 - 2 = 6.
ShapeResult<void> conv_transpose(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  if (in->rank() < 3) return rank_error("ConvTranspose", 0, in->rank(), kRankDetail);
  const TypeInfo type = *in;
  const size_t n = type.rank() - 2;
  int64_t group = ctx.attr_int("group").value_or(1);
  if (group < 2) group = 1;
  const TypeInfo* w = ctx.inputs.size() >= 2 ? ctx.input_type(1) : nullptr;
  // Axis 1 of the weight holds the channels of one group, so a weight of [32, 4, 3, 3] with 8
  // groups yields 32 output channels.
  DimExpr channels = w && w->rank() > 1 ? DimExpr::mul(w->shape[1], DimExpr::constant(group)) : ctx.fresh_dim();
  const auto kernel = conv_kernel(ctx, type, n);
  const auto strides = int_list(ctx, "strides", n, 1);
  const auto dilations = int_list(ctx, "dilations", n, 1);
  const auto pads = int_list(ctx, "pads", 2 * n, 0);
  const auto output_padding = int_list(ctx, "output_padding", n, 0);
  const auto output_shape = ctx.attr_ints("output_shape");
  const AutoPad mode = auto_pad(ctx);

  std::vector<DimExpr> out{type.shape[0], std::move(channels)};
  for (size_t i = 0; i < n; ++i) {
    // The entries of output_shape are matched to spatial axes, so entry 0 describes axis 2. They
    // replace the computed extent even when the input extent is unknown; a missing or negative
    // entry gives a fresh symbol.
    if (output_shape) {
      if (i < output_shape->size() && (*output_shape)[i] >= 0)
        out.push_back(DimExpr::constant((*output_shape)[i]));
      else
        out.push_back(ctx.fresh_dim());
      continue;
    }
    const auto known = type.shape[2 + i].as_const();
    const i128 s = strides[i];
    if (!known || s <= 0) {
      out.push_back(ctx.fresh_dim());
      continue;
    }
    std::optional<i128> extent;
    if (mode == AutoPad::SameUpper || mode == AutoPad::SameLower) {
      // The SAME modes scale by the stride alone, so extent 5 with stride 2 gives 10 whatever the
      // kernel is.
      extent = mul128(*known, s);
    } else {
      auto a = mul128(s, static_cast<i128>(*known) - 1);
      auto b = mul128(dilations[i], static_cast<i128>(kernel[i]) - 1);
      if (a && b) extent = add128(*a, *b);
      if (extent) extent = add128(*extent, static_cast<i128>(output_padding[i]) + 1 - pads[i] - pads[n + i]);
    }
    out.push_back(extent_or_fresh(ctx, extent));
  }
  ctx.set_output_type(0, TypeInfo{std::move(out), type.dtype});
  return {};
}

// Collapses the axes after the second to 1 and keeps the rank. A rank below 2 leaves the output
// unset, where pool reports an error.
ShapeResult<void> global_pool(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in || in->rank() < 2) return {};
  TypeInfo out = *in;
  for (size_t i = 2; i < out.shape.size(); ++i) out.shape[i] = DimExpr::constant(1);
  ctx.set_output_type(0, std::move(out));
  return {};
}

// Takes the whole output shape from input 2 if it is wired, and otherwise inverts the pooling
// formula. The first path returns before kernel_shape is read, so its absence is an error only on
// the second.
ShapeResult<void> max_unpool(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  if (in->rank() < 3) return rank_error("MaxUnpool", 0, in->rank(), kRankDetail);
  const TypeInfo type = *in;
  const size_t h = type.rank() - 2;
  std::vector<DimExpr> out{type.shape[0], type.shape[1]};
  if (ctx.node_has_input(2)) {
    const ShapeData* shape = ctx.input_data(2);
    // The list covers the batch and channel axes as well, so its length must equal the full rank,
    // and it then replaces out entirely. Otherwise the first two extents stay and the spatial ones
    // become symbols.
    if (shape && shape->ints.size() == type.rank()) {
      for (const DimExpr& v : shape->ints)
        if (auto c = v.as_const(); c && *c < 0)
          return op_error("MaxUnpool", cat("output_shape extent ", *c, " is outside 0..=isize::MAX"));
      out = shape->ints;
    } else {
      for (size_t i = 0; i < h; ++i) out.push_back(ctx.fresh_dim());
    }
    ctx.set_output_type(0, TypeInfo{std::move(out), type.dtype});
    return {};
  }
  const auto kernel = TARNEL_TRY(pool_list(ctx, "kernel_shape", h, false, true));
  const auto strides = TARNEL_TRY(pool_list(ctx, "strides", h, true, false));
  const auto pads = TARNEL_TRY(pool_list(ctx, "pads", 2 * h, false, false));
  for (size_t i = 0; i < h; ++i) {
    const auto known = type.shape[2 + i].as_const();
    std::optional<i128> extent;
    // Extent 3 with kernel 2, stride 2 and no pads gives 2 + 2 * 2 = 6. A kernel or stride that is
    // not positive leaves the extent empty and so unknown.
    if (known && kernel[i] > 0 && strides[i] > 0)
      extent = static_cast<i128>(kernel[i]) + static_cast<i128>(strides[i]) * (static_cast<i128>(*known) - 1) -
               pads[i] - pads[h + i];
    out.push_back(extent_or_fresh(ctx, extent));
  }
  ctx.set_output_type(0, TypeInfo{std::move(out), type.dtype});
  return {};
}

// The pads list holds the begin amounts of the selected axes, followed by their end amounts in the
// same order. Shape [3, 4] with axes [1] and pads [1, 2] gives [3, 7].
ShapeResult<void> pad(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  const TypeInfo type = *in;
  const size_t r = type.rank();
  if (ctx.node_has_input(1) && ctx.inputs.size() > 1)
    if (const TypeInfo* p = ctx.input_type(1); p && p->rank() != 1)
      return rank_error("Pad", 1, p->rank(), "pads must be a 1-D tensor");
  auto pads = ctx.attr_ints("pads");
  if (!pads) pads = movement::const_ints(ctx, 1);

  std::vector<DimExpr> out = type.shape;
  // Serves the case where it is unknown which axes are padded: any extent may change, so only the
  // rank is kept. It moves out away, so callers must return at once.
  auto all_fresh = [&]() -> ShapeResult<void> {
    for (auto& d : out) d = ctx.fresh_dim();
    ctx.set_output_type(0, TypeInfo{std::move(out), type.dtype});
    return {};
  };
  std::vector<size_t> axes;
  if (ctx.node_has_input(3)) {
    if (ctx.inputs.size() <= 3) return all_fresh();
    if (const TypeInfo* a = ctx.input_type(3); a && a->rank() != 1)
      return rank_error("Pad", 3, a->rank(), "axes must be a 1-D tensor");
    auto values = movement::const_ints(ctx, 3);
    if (!values) return all_fresh();
    axes = TARNEL_TRY(movement::checked_axes("Pad", *values, r, "appears more than once"));
  } else {
    for (size_t i = 0; i < r; ++i) axes.push_back(i);
  }

  if (!pads) {
    // The unknown amounts affect only the selected axes; the others keep their extents.
    for (size_t a : axes) out[a] = ctx.fresh_dim();
  } else {
    const size_t m = axes.size();
    if (pads->size() != 2 * m)
      return op_error("Pad", cat("pads has ", pads->size(), " entries but ", m, " selected axes require ", 2 * m));
    for (size_t j = 0; j < m; ++j) {
      // Negative amounts crop, so extent 5 with -1 and -2 becomes 2. The sum is formed in 128 bits
      // because two 64-bit amounts can overflow.
      const i128 total = static_cast<i128>((*pads)[j]) + (*pads)[j + m];
      if (total > kMaxExtent) return op_error("Pad", cat("total padding ", i128_text(total), " exceeds isize::MAX"));
      DimExpr& d = out[axes[j]];
      // A symbolic extent survives only if its padding sums to zero, as with -1 and 1; otherwise a
      // fresh symbol replaces it.
      if (auto known = d.as_const()) {
        const uint64_t e = TARNEL_TRY(movement::checked_extent("Pad", *known + total));
        d = DimExpr::constant(static_cast<int64_t>(e));
      } else if (total != 0) {
        d = ctx.fresh_dim();
      }
    }
  }
  ctx.set_output_type(0, TypeInfo{std::move(out), type.dtype});
  return {};
}

// Keeps the first two input extents and takes the spatial ones from the grid. Input [1, 3, 32, 32]
// with grid [1, 8, 9, 2] gives [1, 3, 8, 9].
ShapeResult<void> grid_sample(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  if (in->rank() < 3) return rank_error("GridSample", 0, in->rank(), kRankDetail);
  const TypeInfo type = *in;
  const size_t r = type.rank();
  std::vector<DimExpr> out{type.shape[0], type.shape[1]};
  const TypeInfo* grid = ctx.inputs.size() >= 2 ? ctx.input_type(1) : nullptr;
  // The loop stops before the grid's last axis, which holds the coordinates. An unknown grid or
  // one of another rank gives fresh symbols and no error.
  for (size_t i = 1; i + 1 < r; ++i) out.push_back(grid && grid->rank() == r ? grid->shape[i] : ctx.fresh_dim());
  ctx.set_output_type(0, TypeInfo{std::move(out), type.dtype});
  return {};
}

// The size input lists batch, channels and then the spatial extents. The channel entry v[1] is
// left out, and the number of coordinates per point is appended: [2, 3, 8, 9] gives [2, 8, 9, 2].
// Entries may be symbolic, and a length other than 4 or 5 leaves the output unset.
ShapeResult<void> affine_grid(InferenceContext& ctx) {
  const TypeInfo* theta = ctx.input_type(0);
  const ShapeData* size = ctx.inputs.size() >= 2 ? ctx.input_data(1) : nullptr;
  if (!theta || !size || size->dims.empty()) return {};
  const auto& v = size->ints;
  if (v.size() == 4)
    ctx.set_output_type(0, TypeInfo{{v[0], v[2], v[3], DimExpr::constant(2)}, theta->dtype});
  else if (v.size() == 5)
    ctx.set_output_type(0, TypeInfo{{v[0], v[2], v[3], v[4], DimExpr::constant(3)}, theta->dtype});
  return {};
}

}  // namespace tarnel_shape_inference::handlers::pooling
