/*
 * Turns each grid entry into a source coordinate, reads the elements around it through map_index
 * and blends them in f32. execute checks the shapes, widens both inputs to dense f32 and fills one
 * result buffer before calling finish on it. 2-D linear sampling has its own path: one pass builds
 * a table of tap offsets and fractions, and a second pass, which needs the finished table, applies
 * it to each channel. The remaining cases call sample_at for each plane and position. The linear
 * formula appears on both paths, so a change to one must be made to the other.
 */
#include "ep_cpu/kernels/resize/grid_sample.h"

#include <cmath>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/gemm/product_output.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::grid_sample {

using tarnel_ep_api::fail;
using tarnel_ir::cat;

namespace {

constexpr std::string_view kOp = "GridSample";

// f32 to i64 with saturation, NaN giving 0.
int64_t to_i64(float v) {
  // Casting a NaN or an out-of-range float to an integer is undefined, so those cases are settled
  // before the cast. Both bounds are powers of two and exact in f32; INT64_MAX itself is not,
  // hence the test against 2^63 with >=.
  if (std::isnan(v)) return 0;
  if (v <= -9223372036854775808.0f) return INT64_MIN;
  if (v >= 9223372036854775808.0f) return INT64_MAX;
  return static_cast<int64_t>(v);
}

// Saturates where a signed overflow would be undefined. An overflow needs operands of the same
// sign, so the sign of b tells which end was passed: a neighbour of INT64_MAX at +1 stays at
// INT64_MAX.
int64_t plus(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// Clamped into [lo, hi]; a NaN stays NaN.
float clamp_nan(float v, float lo, float hi) {
  if (std::isnan(v)) return v;
  return v < lo ? lo : (v > hi ? hi : v);
}

// Mirrors c into the axis between its reflection bounds, then clamps.
float reflect(bool align_corners, uint64_t size, float c) {
  const float s = static_cast<float>(size);
  const float lo = align_corners ? 0.0f : -0.5f;
  const float hi = align_corners ? s - 1.0f : s - 0.5f;
  // span is s - 1 or s. It must not be 0, since fmod by zero gives NaN, so both callers deal with
  // an axis of fewer than two elements first.
  const float span = hi - lo;
  // The mirrored pattern repeats every 2 * span, running forward from lo and then back from hi.
  // fmod keeps the sign of its dividend, so a negative remainder is moved up one period. For size
  // 4 without align_corners, c = -1.25 gives t = -0.75, then 7.25, and r = (4 - 7.25) + 3.5 =
  // 0.25.
  float t = std::fmod(c - lo, 2.0f * span);
  if (t < 0.0f) t = t + 2.0f * span;
  const float r = t <= span ? lo + t : (span - t) + hi;
  // Without align_corners the reflection bounds lie half a cell beyond the outer elements, so a
  // value such as -0.3 can remain and is brought to 0 here.
  return clamp_nan(r, 0.0f, s - 1.0f);
}

// The cubic convolution kernel with A = -0.75.
float cubic_weight(float t) {
  // Both polynomials are 0 at distance 1 and the second reaches 0 at distance 2, so the weight has
  // no jumps. Halfway between two elements the near taps weigh 0.59375 each and the far ones
  // -0.09375 each, which sums to 1.
  const float a = std::fabs(t);
  const float a3 = (a * a) * a;
  if (a <= 1.0f) return ((1.25f * a3) - (2.25f * (t * t))) + 1.0f;
  if (a < 2.0f) return (((-0.75f * a3) + (3.75f * (t * t))) - (6.0f * a)) + 3.0f;
  return 0.0f;
}

// One (N, C) plane seen through the padding rule. It does not own data, which must outlive it. at
// takes any integer position and gives 0 as soon as one axis maps to no element.
struct Plane {
  GridSamplePadding padding;
  bool align_corners;
  const float* data;
  uint64_t d, h, w;  // d = 1 in 2-D

  float at(int64_t z, int64_t y, int64_t x) const {
    const std::optional<uint64_t> zi = map_index(padding, align_corners, z, d);
    if (!zi) return 0.0f;
    const std::optional<uint64_t> yi = map_index(padding, align_corners, y, h);
    if (!yi) return 0.0f;
    const std::optional<uint64_t> xi = map_index(padding, align_corners, x, w);
    if (!xi) return 0.0f;
    return data[(*zi * h + *yi) * w + *xi];
  }
};

}  // namespace

// With align_corners, g = -1 and g = 1 land on the first and last elements; without it they land
// on the outer edges of those elements. For size 4, g = 1 gives 1.5 + 1.5 = 3 in the first case
// and 2 + 1.5 = 3.5 in the second. fma rounds once, so a separate product and sum could give
// different bits.
float source_coordinate(GridSamplePadding padding, bool align_corners, uint64_t size, float g) {
  const float s = static_cast<float>(size);
  float c = 0.0f;
  if (align_corners) {
    const float a = (size == 0 ? 0.0f : s - 1.0f) * 0.5f;
    c = std::fma(g, a, a);
  } else {
    c = std::fma(g, s * 0.5f, (s - 1.0f) * 0.5f);
  }
  switch (padding) {
    // The coordinate may stay outside the axis here; map_index drops the outside taps later, so
    // points near the border fade towards 0.
    case GridSamplePadding::Zeros: return c;
    case GridSamplePadding::Border: return clamp_nan(c, 0.0f, s - 1.0f);
    case GridSamplePadding::Reflection: return size < 2 ? 0.0f : reflect(align_corners, size, c);
  }
  return c;
}

// On a non-empty axis only Zeros can return no element; Border and Reflection give an index in [0,
// last].
std::optional<uint64_t> map_index(GridSamplePadding padding, bool align_corners, int64_t i, uint64_t size) {
  if (size == 0) return std::nullopt;
  const int64_t last = static_cast<int64_t>(size - 1);
  switch (padding) {
    case GridSamplePadding::Zeros:
      if (i < 0 || i > last) return std::nullopt;
      return static_cast<uint64_t>(i);
    case GridSamplePadding::Border: return static_cast<uint64_t>(std::min(std::max<int64_t>(i, 0), last));
    case GridSamplePadding::Reflection: {
      if (size == 1) return 0;
      // For size 4, position -1 reads element 0 without align_corners, as the mirror is at -0.5,
      // and element 1 with it, as the mirror is at 0. Large positions are not exact in f32, so the
      // rounded result is clamped again as an integer.
      const int64_t r = to_i64(std::round(reflect(align_corners, size, static_cast<float>(i))));
      return static_cast<uint64_t>(std::min(std::max<int64_t>(r, 0), last));
    }
  }
  return std::nullopt;
}

Result<void> GridSampleKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(args::check_counts(kOp, 2, 2, inputs, outputs));
  const TensorView& x = inputs[0];
  const TensorView& grid = inputs[1];
  const TensorMut& y = outputs[0];
  const size_t rank = x.dims.size();
  if (rank != 4 && rank != 5) return fail("GridSample: X must have rank 4 (2-D) or 5 (volumetric)");
  if (rank == 5 && opset_ < 20) return fail("GridSample: 3D input requires opset 20 or later");
  if (grid.dims.size() != rank || grid.dims[0] != x.dims[0] || grid.dims[rank - 1] != rank - 2) {
    return fail(cat("GridSample: grid must have shape [N, spatial..., ", rank - 2, "] with the same batch as X"));
  }
  if (rank == 5 && mode_ == GridSampleMode::Cubic) return fail("GridSample: cubic mode is defined only for 2-D input");
  // Y takes N and C from X and its spatial extents from the grid: X [2, 3, 8, 8] with a grid [2,
  // 5, 6, 2] gives [2, 3, 5, 6].
  std::vector<uint64_t> expected = {grid.dims[0], x.dims[1]};
  for (size_t d = 1; d + 1 < rank; ++d) expected.push_back(grid.dims[d]);
  if (!std::ranges::equal(y.dims, expected)) {
    return fail(cat("GridSample: output shape ", args::dims_text(y.dims), ", expected ", args::dims_text(expected)));
  }
  for (size_t d = 2; d < rank; ++d) {
    // The clamps to [0, s - 1] rely on this, since an empty axis would put the upper bound below
    // the lower one.
    if (x.dims[d] == 0) return fail("GridSample: input spatial dimensions must be non-zero");
  }
  const dtype::DenseF32 xv = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, x));
  const dtype::DenseF32 gv = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, grid));

  const bool three = rank == 5;
  const uint64_t n_count = x.dims[0], channels = x.dims[1];
  // 2-D input is handled as a volume of depth 1, so the element counts and offsets below hold for
  // both ranks.
  const uint64_t d_in = three ? x.dims[2] : 1, h_in = x.dims[rank - 2], w_in = x.dims[rank - 1];
  const uint64_t d_out = three ? grid.dims[1] : 1, h_out = grid.dims[rank - 3], w_out = grid.dims[rank - 2];
  const uint64_t plane = d_in * h_in * w_in;
  const uint64_t coords = rank - 2;
  const uint64_t positions = d_out * h_out * w_out, planes = n_count * channels;
  ProductOutput result(y, planes * positions, inputs);
  const std::span<float> out = result.values();
  const auto sample_at = [&](const Plane& p, const float* g) {
    // Cubic taps are padded one by one, as the operator's definition
    // reads them; padding the coordinate first as well would move an
    // outside point onto the border and blend other values there.
    const GridSamplePadding coordinate_padding =
        mode_ == GridSampleMode::Cubic ? GridSamplePadding::Zeros : padding_;
    // Grid values come with x first, so g[0] belongs to the last axis of X.
    const float xc = source_coordinate(coordinate_padding, align_corners_, w_in, g[0]);
    const float yc = source_coordinate(coordinate_padding, align_corners_, h_in, g[1]);
    // Cubic mode was refused for 5-D input above, so padding_ is the right coordinate padding
    // whenever z is used.
    const float zc = three ? source_coordinate(padding_, align_corners_, d_in, g[2]) : 0.0f;
    float v = 0.0f;
    switch (mode_) {
      case GridSampleMode::Nearest:
        // In the default rounding mode nearbyint takes halves to the even neighbour, so 0.5 reads
        // element 0 and 1.5 reads element 2. A NaN coordinate reads position 0.
        v = p.at(to_i64(std::nearbyint(zc)), to_i64(std::nearbyint(yc)), to_i64(std::nearbyint(xc)));
        break;
      case GridSampleMode::Linear: {
        const int64_t x0 = to_i64(std::floor(xc)), y0 = to_i64(std::floor(yc));
        const int64_t x1 = plus(x0, 1), y1 = plus(y0, 1);
        // A NaN coordinate reads its taps at position 0 and 1, but its fraction stays NaN, so the
        // blended result is NaN too.
        const float dx = xc - static_cast<float>(x0), dy = yc - static_cast<float>(y0);
        if (!three) {
          const float s00 = p.at(0, y0, x0), s01 = p.at(0, y0, x1), s10 = p.at(0, y1, x0), s11 = p.at(0, y1, x1);
          v = (1.0f - dy) * ((1.0f - dx) * s00 + dx * s01) + dy * ((1.0f - dx) * s10 + dx * s11);
        } else {
          const int64_t z0 = to_i64(std::floor(zc)), z1 = plus(z0, 1);
          const float dz = zc - static_cast<float>(z0);
          // Index 0 is the lower neighbour and index 1 the upper one on each axis; the eight
          // products of these weights add up to 1 before rounding.
          const float wz[2] = {1.0f - dz, dz}, wy[2] = {1.0f - dy, dy}, wx[2] = {1.0f - dx, dx};
          const int64_t zs[2] = {z0, z1}, ys[2] = {y0, y1}, xs[2] = {x0, x1};
          float sum = 0.0f;
          for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b)
              for (int e = 0; e < 2; ++e) sum += ((wz[a] * wy[b]) * wx[e]) * p.at(zs[a], ys[b], xs[e]);
          v = sum;
        }
        break;
      }
      case GridSampleMode::Cubic: {
        const int64_t x0 = to_i64(std::floor(xc)), y0 = to_i64(std::floor(yc));
        float acc = 0.0f;
        // The taps run from one before the floor to two after it: xc = 2.25 uses 1, 2, 3 and 4 at
        // distances 1.25, 0.25, 0.75 and 1.75. Weights come from the unpadded positions, and are
        // not rescaled when zeros padding drops a tap.
        for (int64_t i = -1; i <= 2; ++i) {
          const int64_t yi = plus(y0, i);
          const float wy = cubic_weight(yc - static_cast<float>(yi));
          for (int64_t j = -1; j <= 2; ++j) {
            const int64_t xi = plus(x0, j);
            const float wx = cubic_weight(xc - static_cast<float>(xi));
            acc += (wx * wy) * p.at(0, yi, xi);
          }
        }
        v = acc;
        break;
      }
    }
    return v;
  };
  // Planes are independent; a task takes whole planes.
  const size_t min_planes = static_cast<size_t>(std::max<uint64_t>(1, 4096 / std::max<uint64_t>(positions, 1)));
  if (mode_ == GridSampleMode::Linear && !three) {
    // Every channel of a batch item reads the same four taps per position:
    // their offsets (-1 where padding gives zero) and fractions are found
    // once per call, and the channels blend them exactly as Plane::at would.
    struct Taps {
      int64_t off[4];
      float dx, dy;
    };
    // Entry k belongs to grid entry k, counted over the batch items and then their positions. The
    // table takes 40 bytes per entry whatever the number of channels.
    std::vector<Taps> table(n_count * positions);
    // An axis that maps to no element ends the lookup, and the tap becomes -1, a value no real
    // offset can take.
    const auto offset = [&](int64_t yi, int64_t xi) -> int64_t {
      const std::optional<uint64_t> zm = map_index(padding_, align_corners_, 0, d_in);
      const std::optional<uint64_t> ym = zm ? map_index(padding_, align_corners_, yi, h_in) : std::nullopt;
      const std::optional<uint64_t> xm = ym ? map_index(padding_, align_corners_, xi, w_in) : std::nullopt;
      return xm ? static_cast<int64_t>((*zm * h_in + *ym) * w_in + *xm) : -1;
    };
    // Each index writes only its own table entry, so the ranges need no locking.
    task_runtime::for_each_range(table.size(), 1024, [&](size_t first, size_t end) {
      for (size_t k = first; k < end; ++k) {
        const float* g = gv.data() + k * coords;
        const float xc = source_coordinate(padding_, align_corners_, w_in, g[0]);
        const float yc = source_coordinate(padding_, align_corners_, h_in, g[1]);
        const int64_t x0 = to_i64(std::floor(xc)), y0 = to_i64(std::floor(yc));
        const int64_t x1 = plus(x0, 1), y1 = plus(y0, 1);
        // The order of the offsets is a contract with the second pass, which reads them as s00,
        // s01, s10 and s11.
        table[k] = {{offset(y0, x0), offset(y0, x1), offset(y1, x0), offset(y1, x1)},
                    xc - static_cast<float>(x0),
                    yc - static_cast<float>(y0)};
      }
    });
    // This pass relies on the call above having filled the whole table before it returned. Planes
    // are numbered n * channels + c, so q / channels is the batch item: with 3 channels, planes 3
    // to 5 share the taps of item 1. With no channels there are no planes, so the division is not
    // reached.
    task_runtime::for_each_range(planes, min_planes, [&](size_t first, size_t end) {
      for (size_t q = first; q < end; ++q) {
        const float* data = xv.data() + q * plane;
        const Taps* t = table.data() + (q / channels) * positions;
        float* dst = out.data() + q * positions;
        for (uint64_t pos = 0; pos < positions; ++pos, ++t) {
          const auto read = [&](int k) { return t->off[k] < 0 ? 0.0f : data[t->off[k]]; };
          const float s00 = read(0), s01 = read(1), s10 = read(2), s11 = read(3);
          const float dx = t->dx, dy = t->dy;
          dst[pos] = (1.0f - dy) * ((1.0f - dx) * s00 + dx * s01) + dy * ((1.0f - dx) * s10 + dx * s11);
        }
      }
    });
  } else {
    task_runtime::for_each_range(planes, min_planes, [&](size_t first, size_t end) {
      for (size_t q = first; q < end; ++q) {
        const Plane p{padding_, align_corners_, xv.data() + q * plane, d_in, h_in, w_in};
        // The channels of one batch item share its grid, so the grid pointer moves by batch item
        // while the data pointer moves by plane.
        const float* g = gv.data() + (q / channels) * positions * coords;
        float* dst = out.data() + q * positions;
        for (uint64_t pos = 0; pos < positions; ++pos) dst[pos] = sample_at(p, g + pos * coords);
      }
    });
  }
  return result.finish(kOp);
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> GridSampleFactory::create(const tarnel_ir::Node& node,
                                                                          std::span<const std::vector<int64_t>>) const {
  // An attribute that is absent and one that is not a string are treated alike: both give the
  // fallback.
  const auto text = [&](std::string_view name, std::string_view fallback) {
    const tarnel_ir::Attribute* a = node.attr(name);
    return (a ? a->as_str() : std::nullopt).value_or(fallback);
  };
  const std::string_view m = text("mode", "linear");
  // Linear is already set, so the chain below has no branch that assigns it; its last test only
  // turns away unknown words.
  GridSampleMode mode = GridSampleMode::Linear;
  if (m == "nearest") {
    mode = GridSampleMode::Nearest;
  } else if (m == "cubic" || m == "bicubic") {
    mode = GridSampleMode::Cubic;
  } else if (m != "linear" && m != "bilinear") {
    return fail(
        cat("GridSample: unsupported mode ", tarnel_ir::debug_quote(m), "; expected linear, nearest, or cubic"));
  }
  const std::string_view pm = text("padding_mode", "zeros");
  GridSamplePadding padding = GridSamplePadding::Zeros;
  if (pm == "border") {
    padding = GridSamplePadding::Border;
  } else if (pm == "reflection") {
    padding = GridSamplePadding::Reflection;
  } else if (pm != "zeros") {
    return fail(cat("GridSample: unsupported padding_mode ", tarnel_ir::debug_quote(pm),
                    "; expected zeros, border, or reflection"));
  }
  // The factory's since version becomes the kernel's opset, which decides in execute whether 5-D
  // input is accepted.
  return std::make_unique<GridSampleKernel>(since_version_, mode, padding,
                                            args::int_attr(node, "align_corners").value_or(0) != 0);
}

}  // namespace tarnel_ep_cpu::kernels::grid_sample
