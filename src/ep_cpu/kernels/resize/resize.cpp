/*
 * Builds Resize kernels from node attributes and settles the geometry of each run before any
 * element is sampled. The factory decodes the attributes into a ResizeConfig, with defaults that
 * depend on the version. execute then normalizes the axes, picks scales or sizes as the source of
 * the geometry, and has validate_output_shape compare the requested shape with the output buffer.
 * That call returns one scale per input axis, which goes to sample together with the optional roi.
 * Two further helpers do shape arithmetic that fails on overflow instead of wrapping.
 */
#include "ep_cpu/kernels/resize/resize.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::resize {

using tarnel_ep_api::fail;
using tarnel_ir::cat;

namespace {

constexpr std::string_view kOp = "Resize";

// An f32 in its shortest decimal form without exponent, NaN and the
// infinities by name.
std::string float_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // 64 bytes hold any finite f32 in fixed form: the largest has 39 digits before the point, and
  // the smallest, near 1e-45, takes fewer than 50 characters. to_chars writes no terminator, so
  // the string is built from the end pointer.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Finds a string attribute in a table of accepted words. An attribute that is absent or not a
// string takes the fallback, while an unlisted word fails. accepted serves only the error text, so
// it has to be kept in step with names by hand.
template <class E, size_t N>
Result<E> decode(const tarnel_ir::Node& node, std::string_view name, std::string_view fallback,
                 const std::pair<std::string_view, E> (&names)[N], std::string_view accepted) {
  const tarnel_ir::Attribute* a = node.attr(name);
  const std::optional<std::string_view> given = a ? a->as_str() : std::nullopt;
  const std::string_view text = given.value_or(fallback);
  for (const auto& [word, value] : names) {
    if (word == text) return value;
  }
  return fail(cat("Resize: WHAT: unsupported ", name, " ", tarnel_ir::debug_quote(text),
                  ". WHY: this value is not implemented by the native CPU kernel. HOW: use one of ", accepted,
                  ", or route this node to another EP."));
}

// Words are compared exactly, so a different case or a stray space is refused.
constexpr std::pair<std::string_view, ResizeMode> kModes[] = {
    {"nearest", ResizeMode::Nearest}, {"linear", ResizeMode::Linear}, {"cubic", ResizeMode::Cubic}};
constexpr std::pair<std::string_view, CoordinateTransform> kTransforms[] = {
    {"half_pixel", CoordinateTransform::HalfPixel},
    {"pytorch_half_pixel", CoordinateTransform::PytorchHalfPixel},
    {"align_corners", CoordinateTransform::AlignCorners},
    {"asymmetric", CoordinateTransform::Asymmetric},
    {"tf_crop_and_resize", CoordinateTransform::TfCropAndResize},
    {"half_pixel_symmetric", CoordinateTransform::HalfPixelSymmetric}};
constexpr std::pair<std::string_view, NearestRounding> kRoundings[] = {
    {"round_prefer_floor", NearestRounding::RoundPreferFloor},
    {"round_prefer_ceil", NearestRounding::RoundPreferCeil},
    {"floor", NearestRounding::Floor},
    {"ceil", NearestRounding::Ceil}};
constexpr std::pair<std::string_view, AspectRatioPolicy> kPolicies[] = {{"stretch", AspectRatioPolicy::Stretch},
                                                                        {"not_larger", AspectRatioPolicy::NotLarger},
                                                                        {"not_smaller", AspectRatioPolicy::NotSmaller}};

std::unexpected<tarnel_ep_api::EpError> geometry_missing() {
  return fail(
      "Resize: WHAT: expected exactly one non-empty scales or sizes input. WHY: Resize geometry would otherwise be "
      "missing or ambiguous. HOW: provide scales in slot 2 or sizes in slot 3, but not both.");
}

}  // namespace

Result<std::unique_ptr<tarnel_ep_api::Kernel>> ResizeFactory::create(const tarnel_ir::Node& node,
                                                                      std::span<const std::vector<int64_t>>) const {
  // The version matters only for attributes the node leaves out: version 10 falls back to
  // asymmetric coordinates with floor rounding, later ones to half_pixel with round_prefer_floor.
  const bool v10 = since_version_ == 10;
  ResizeConfig c;
  c.version = since_version_;
  c.mode = TARNEL_TRY(decode(node, "mode", "nearest", kModes, "nearest, linear, or cubic"));
  c.coordinate_transformation_mode =
      TARNEL_TRY(decode(node, "coordinate_transformation_mode", v10 ? "asymmetric" : "half_pixel", kTransforms,
                        "half_pixel, pytorch_half_pixel, align_corners, asymmetric, tf_crop_and_resize, or "
                        "half_pixel_symmetric"));
  c.nearest_mode = TARNEL_TRY(decode(node, "nearest_mode", v10 ? "floor" : "round_prefer_floor", kRoundings,
                                     "round_prefer_floor, round_prefer_ceil, floor, or ceil"));
  c.keep_aspect_ratio_policy = TARNEL_TRY(
      decode(node, "keep_aspect_ratio_policy", "stretch", kPolicies, "stretch, not_larger, or not_smaller"));
  c.cubic_coeff_a = static_cast<double>(args::float_attr(node, "cubic_coeff_a").value_or(-0.75f));
  c.exclude_outside = args::int_attr(node, "exclude_outside").value_or(0) != 0;
  c.extrapolation_value = args::float_attr(node, "extrapolation_value").value_or(0.0f);
  c.antialias = args::int_attr(node, "antialias").value_or(0) != 0;
  // axes stays unset when the attribute is absent or not a list of ints; execute takes unset and
  // empty alike as every axis in order.
  if (const tarnel_ir::Attribute* a = node.attr("axes")) {
    if (const std::vector<int64_t>* v = a->as_ints()) c.axes = *v;
  }
  return std::make_unique<ResizeKernel>(std::move(c));
}

Result<void> ResizeKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  const ResizeConfig& c = config_;
  const bool v10 = c.version == 10;
  // Version 10 takes exactly X and scales; later versions take X, roi, scales and sizes. A single
  // input passes this check, so that missing geometry gets its own message below.
  TARNEL_TRY(args::check_counts(kOp, v10 ? 2 : 1, v10 ? 2 : 4, inputs, outputs));
  // Creating a kernel with antialias set succeeds; the refusal comes on each run.
  if (c.antialias) {
    return fail(
        "Resize: WHAT: antialias=1 is not implemented by the native CPU kernel. WHY: ONNX antialiasing uses a "
        "widened reconstruction filter, not ordinary point interpolation. HOW: set antialias=0 or route this node "
        "to another EP.");
  }
  const TensorView& x = inputs[0];
  const TensorMut& y = outputs[0];
  if (x.dtype != y.dtype) {
    return fail(cat("Resize: WHAT: input dtype ", x.dtype, " differs from output dtype ", y.dtype,
                    ". WHY: Resize preserves the element type. HOW: allocate Y with X's dtype."));
  }
  const size_t rank = x.dims.size();
  // With empty axes refused here, the divisions by input extents further on have non-zero
  // divisors.
  for (uint64_t d : x.dims) {
    if (d == 0) {
      return fail(cat("Resize: WHAT: input shape ", args::dims_text(x.dims),
                      " contains a zero extent. WHY: interpolation cannot sample an empty axis. HOW: avoid resizing "
                      "empty tensors or route this case to another EP."));
    }
  }

  std::vector<uint64_t> axes;
  if (c.axes && !c.axes->empty()) {
    for (int64_t a : *c.axes) {
      const int64_t r = static_cast<int64_t>(rank);
      // A negative axis counts from the end: with rank 4, -1 becomes 3.
      const int64_t n = a < 0 ? a + r : a;
      if (n < 0 || n >= r) {
        return fail(cat("Resize: WHAT: axis ", a, " is out of range for rank ", rank,
                        ". WHY: every resize axis must identify an input dimension. HOW: use axes in [-", rank, ", ",
                        rank, ")."));
      }
      // The search uses the normalized axis, so -1 and 3 clash for rank 4 even though they are
      // written differently.
      if (std::ranges::find(axes, static_cast<uint64_t>(n)) != axes.end()) {
        return fail(cat("Resize: WHAT: axis ", a,
                        " appears more than once. WHY: Resize axes must be unique. HOW: remove the duplicate axis."));
      }
      axes.push_back(static_cast<uint64_t>(n));
    }
  } else {
    for (size_t d = 0; d < rank; ++d) axes.push_back(d);
  }

  // Which of scales and sizes gives the geometry.
  const TensorView* roi = nullptr;
  // Past the selection below exactly one of scales and sizes is set. The later code depends on
  // this, as it dereferences sizes whenever scales is null.
  const TensorView* scales = nullptr;
  const TensorView* sizes = nullptr;
  if (v10) {
    if (!args::present(inputs, 1)) return geometry_missing();
    scales = &inputs[1];
  } else {
    if (inputs.size() < 3) return geometry_missing();
    if (args::present(inputs, 1)) roi = &inputs[1];
    // An empty tensor counts as not given, so a node can leave scales blank and supply sizes.
    const bool scales_given = args::present(inputs, 2) && inputs[2].numel() > 0;
    if (inputs.size() == 4 && args::present(inputs, 3)) {
      const bool sizes_given = inputs[3].numel() > 0;
      // Equal flags mean that both or neither were supplied, and either way the geometry is not
      // determined.
      if (scales_given == sizes_given) return geometry_missing();
      (scales_given ? scales : sizes) = &inputs[scales_given ? 2 : 3];
    } else {
      if (!scales_given) return geometry_missing();
      scales = &inputs[2];
    }
  }
  // These vectors own the values that the spans passed to validate_output_shape point into, so
  // they have to live until it returns.
  std::vector<float> scale_values;
  std::vector<int64_t> size_values;
  if (scales) {
    scale_values = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, *scales)).into_vec();
  } else {
    size_values = TARNEL_TRY(to_dense_i64(*sizes));
  }
  const size_t given = scales ? scale_values.size() : size_values.size();
  // One value per selected axis, not per input axis: a rank 4 input with axes [2, 3] takes two
  // values.
  if (given != axes.size()) {
    return fail(cat("Resize: WHAT: scales/sizes has ", given, " values for ", axes.size(), " selected axes ",
                    args::dims_text(axes), ". WHY: ONNX requires one value per resize axis. HOW: provide exactly ",
                    axes.size(), " values."));
  }
  const std::vector<double> scale_list = TARNEL_TRY(validate_output_shape(
      c.keep_aspect_ratio_policy, x.dims, y.dims, axes,
      scales ? std::optional<std::span<const float>>(scale_values) : std::nullopt,
      sizes ? std::optional<std::span<const int64_t>>(size_values) : std::nullopt));
  return sample(c, x, roi, axes, scale_list, y);
}

// Works out the shape that scales or sizes ask for, fails unless out_dims equals it, and returns
// one scale per input axis. The axes index the shapes directly, so they must already be
// non-negative and in range. If both optionals are set, scales wins; if neither is, the output
// must have the input's shape.
Result<std::vector<double>> validate_output_shape(AspectRatioPolicy policy, std::span<const uint64_t> in_dims,
                                                  std::span<const uint64_t> out_dims, std::span<const uint64_t> axes,
                                                  std::optional<std::span<const float>> scales,
                                                  std::optional<std::span<const int64_t>> sizes) {
  const size_t rank = in_dims.size();
  if (out_dims.size() != rank) {
    return fail(cat("Resize: WHAT: output rank ", out_dims.size(), " does not match input rank ", rank,
                    ". WHY: Resize preserves rank. HOW: allocate an output with rank ", rank, "."));
  }
  // Starting from the input shape and a scale of 1 leaves the axes that are not selected
  // unchanged.
  std::vector<uint64_t> out(in_dims.begin(), in_dims.end());
  std::vector<double> scale(rank, 1.0);
  if (scales) {
    if (policy != AspectRatioPolicy::Stretch) {
      return fail(
          "Resize: WHAT: scales were supplied with keep_aspect_ratio_policy other than \"stretch\". WHY: ONNX "
          "permits aspect-ratio policies only with sizes. HOW: use sizes or set keep_aspect_ratio_policy=\"stretch\".");
    }
    for (size_t j = 0; j < std::min(scales->size(), axes.size()); ++j) {
      const uint64_t axis = axes[j];
      const float s = (*scales)[j];
      // The negated test also catches NaN, which s <= 0 would let through.
      if (!(s > 0.0f) || std::isinf(s)) {
        return fail(cat("Resize: WHAT: scale ", float_text(s), " for axis ", axis,
                        " is not positive and finite. WHY: ONNX Resize scales must be > 0. HOW: provide a positive "
                        "finite scale."));
      }
      // The f32 scale is widened unchanged, so its own rounding can decide the extent: 0.7 in f32
      // lies just below 0.7, and an extent of 10 becomes 6, not 7.
      const double n = static_cast<double>(in_dims[axis]) * static_cast<double>(s);
      if (n > 18446744073709551616.0) {
        return fail(cat("Resize: WHAT: scale ", float_text(s), " makes axis ", axis,
                        " exceed usize. WHY: the output extent is not addressable. HOW: use a smaller scale."));
      }
      const double f = std::floor(n);
      // The literal rounds to 2^64 in f64. A product of exactly 2^64 passes the check above, and
      // casting it would be undefined, so it saturates.
      out[axis] = f >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(f);
      // The given scale is kept, not the ratio of the extents: 5 at scale 1.5 becomes 7, yet the
      // scale stays 1.5 rather than 1.4.
      scale[axis] = static_cast<double>(s);
    }
  } else if (sizes) {
    // The sizes are checked before the casts to unsigned below, which would turn a negative size
    // into a huge extent.
    for (size_t j = 0; j < sizes->size(); ++j) {
      if ((*sizes)[j] < 1) {
        return fail(cat("Resize: WHAT: size ", (*sizes)[j], " at position ", j,
                        " is not positive. WHY: ONNX Resize sizes must be > 0. HOW: provide positive sizes."));
      }
    }
    const size_t pairs = std::min(sizes->size(), axes.size());
    if (policy == AspectRatioPolicy::Stretch) {
      for (size_t j = 0; j < pairs; ++j) out[axes[j]] = static_cast<uint64_t>((*sizes)[j]);
    } else {
      // The ratio search starts from the first axis, so there has to be one.
      if (axes.empty()) return fail("Resize: aspect-ratio policy requires at least one resize axis");
      for (uint64_t axis : axes) {
        if (in_dims[axis] == 0) {
          return fail(
              "Resize: WHAT: aspect-ratio resize has a zero input extent. WHY: the common scale would divide by "
              "zero. HOW: use non-empty resized dimensions.");
        }
      }
      // The extreme ratio size / extent, as an exact fraction; the earliest
      // axis wins a tie.
      using u128 = unsigned __int128;
      uint64_t num = static_cast<uint64_t>((*sizes)[0]), den = in_dims[axes[0]];
      for (size_t j = 1; j < pairs; ++j) {
        const uint64_t n = static_cast<uint64_t>((*sizes)[j]), d = in_dims[axes[j]];
        // Compares n / d with num / den by cross-multiplying, which avoids rounding; a product of
        // two 64-bit values fits in 128 bits. For extents 4 and 6 with sizes 8 and 9, not_larger
        // finds 36 < 48 and takes 9/6, giving 6 and 9. not_smaller keeps 8/4 and gives 8 and 12.
        const u128 lhs = static_cast<u128>(n) * den, rhs = static_cast<u128>(num) * d;
        if (policy == AspectRatioPolicy::NotLarger ? lhs < rhs : lhs > rhs) num = n, den = d;
      }
      for (uint64_t axis : axes) {
        // Adding half the divisor rounds to the nearest extent with halves going up: extent 5 at
        // 9/6 is 7.5 and becomes 8.
        const u128 q = (static_cast<u128>(num) * in_dims[axis] + den / 2) / den;
        if (q > UINT64_MAX) return fail("Resize: aspect-ratio output extent exceeds usize");
        out[axis] = static_cast<uint64_t>(q);
      }
    }
    // The scale is taken from the final extent, after rounding, so under a policy the axes can
    // differ slightly: a common factor of 1.5 turns 5 into 8, and that axis gets 1.6.
    for (uint64_t axis : axes) {
      scale[axis] =
          in_dims[axis] == 0 ? 1.0 : static_cast<double>(out[axis]) / static_cast<double>(in_dims[axis]);
    }
  }
  // Unselected axes are compared as well, so an output that changes one of them is refused.
  if (!std::ranges::equal(out, out_dims)) {
    return fail(cat("Resize: WHAT: output shape ", args::dims_text(out_dims), " does not match the shape ",
                    args::dims_text(out),
                    " requested by scales/sizes. WHY: the executor buffer and Resize geometry disagree. HOW: run ONNX "
                    "shape inference or allocate the requested output shape."));
  }
  return scale;
}

// An empty shape gives 1, the element count of a scalar. The product is checked at each step, so
// an overflow fails even if a later extent is 0.
Result<uint64_t> checked_numel(std::span<const uint64_t> dims) {
  uint64_t n = 1;
  for (uint64_t d : dims) {
    if (__builtin_mul_overflow(n, d, &n)) {
      return fail(cat("Resize: WHAT: output shape ", args::dims_text(dims),
                      " overflows usize. WHY: its element count is not addressable. HOW: use smaller extents."));
    }
  }
  return n;
}

// Row-major strides counted in elements: [2, 3, 4] gives [12, 4, 1]. A zero extent makes the
// strides before it 0, so [2, 0, 3] gives [0, 3, 1].
Result<std::vector<uint64_t>> contiguous_strides(std::span<const uint64_t> dims) {
  std::vector<uint64_t> s(dims.size(), 1);
  // i runs from the last axis down to 1, and the body is skipped for ranks 0 and 1. The first
  // extent is never multiplied in, so success here does not show that the total element count
  // fits; checked_numel tests that.
  for (size_t i = dims.size(); i-- > 1;) {
    if (__builtin_mul_overflow(s[i], dims[i], &s[i - 1])) {
      return fail(cat("Resize: shape ", args::dims_text(dims), " overflows while computing strides"));
    }
  }
  return s;
}

}  // namespace tarnel_ep_cpu::kernels::resize
