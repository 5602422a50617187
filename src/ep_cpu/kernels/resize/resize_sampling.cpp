// The sampling half of Resize: per dimension and output coordinate a source
// coordinate and its taps, then every output element as the weighted sum of
// the taps of all its dimensions (or, for nearest, one gathered value; for
// linear over the last two axes, resize_linear.cpp).
#include <algorithm>
#include <cmath>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/gemm/product_output.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/resize/resize.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ep_cpu/strided.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::resize {

using tarnel_ep_api::fail;
using tarnel_ir::cat;

namespace {

// Output elements per pool thread from which the nearest gather is split.
constexpr uint64_t kParallelPerThread = 32768;

// f64 to u64 and i64 with saturation, NaN giving 0.
uint64_t to_u64(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}
int64_t to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  if (v >= 9223372036854775807.0) return INT64_MAX;
  return static_cast<int64_t>(v);
}

// The sum over the tap combinations of dimensions depth.., each term the
// running product of weights times the input value; sums start at -0.0 and
// zero weights are multiplied, not skipped.
double weighted_sample(const float* values, std::span<const uint64_t> strides,
                       std::span<const std::vector<AxisSample>* const> lists, double weight, size_t depth,
                       uint64_t index) {
  if (depth == lists.size()) return weight * static_cast<double>(values[index]);
  double sum = -0.0;
  for (const AxisSample& t : *lists[depth]) {
    sum += weighted_sample(values, strides, lists, t.weight * weight, depth + 1, index + t.index * strides[depth]);
  }
  return sum;
}

// Each of n values stored R times in a row; a constant R lets the compiler
// widen the stores.
template <int R>
void replicate(const float* row, uint64_t n, float* dst) {
  for (uint64_t i = 0; i < n; ++i)
    for (int k = 0; k < R; ++k) dst[i * R + k] = row[i];
}

}  // namespace

double coordinate(CoordinateTransform mode, uint64_t x_index, uint64_t in_len, uint64_t out_len, double scale,
                  double roi_start, double roi_end) {
  const double x = static_cast<double>(x_index), in = static_cast<double>(in_len), out = static_cast<double>(out_len);
  const double last = in_len == 0 ? 0.0 : static_cast<double>(in_len - 1);
  switch (mode) {
    case CoordinateTransform::HalfPixel: return ((x + 0.5) / scale) + (-0.5);
    case CoordinateTransform::PytorchHalfPixel: return out_len <= 1 ? 0.0 : ((x + 0.5) / scale) + (-0.5);
    case CoordinateTransform::AlignCorners: return out_len < 2 ? 0.0 : (x * last) / (out - 1.0);
    case CoordinateTransform::Asymmetric: return x / scale;
    case CoordinateTransform::TfCropAndResize:
      if (out_len <= 1) return ((roi_start + roi_end) * 0.5) * last;
      return (roi_start * last) + ((((roi_end - roi_start) * x) * last) / (out - 1.0));
    case CoordinateTransform::HalfPixelSymmetric: {
      const double s = scale * in;
      const double f = s == 0.0 ? 1.0 : 1.0 - out / s;
      return (((x + 0.5) / scale) + f * (in * 0.5)) + (-0.5);
    }
  }
  return 0.0;
}

std::vector<AxisSample> axis_samples(const ResizeConfig& config, uint64_t in_len, double c) {
  const int64_t edge = static_cast<int64_t>(in_len) - 1;
  const auto clamp = [&](int64_t i) { return static_cast<uint64_t>(std::min(std::max<int64_t>(i, 0), edge)); };
  switch (config.mode) {
    case ResizeMode::Nearest: {
      const double g = std::floor(c), r = c - g;
      double pick = g;
      switch (config.nearest_mode) {
        case NearestRounding::RoundPreferFloor: pick = r > 0.5 ? g + 1.0 : g; break;
        case NearestRounding::RoundPreferCeil: pick = r >= 0.5 ? g + 1.0 : g; break;
        case NearestRounding::Floor: pick = g; break;
        case NearestRounding::Ceil: pick = std::ceil(c); break;
      }
      return {{to_u64(std::min(static_cast<double>(edge), std::max(0.0, pick))), 1.0}};
    }
    case ResizeMode::Linear: {
      const int64_t i0 = to_i64(std::floor(c));
      const double r = c - static_cast<double>(i0);
      if (r == 0.0) return {{clamp(i0), 1.0}};
      return {{clamp(i0), 1.0 - r}, {clamp(i0 == INT64_MAX ? i0 : i0 + 1), r}};
    }
    case ResizeMode::Cubic: {
      const double a = config.cubic_coeff_a;
      const int64_t i0 = to_i64(std::floor(c));
      std::vector<AxisSample> taps;
      double total = 0.0;
      for (int64_t m = -1; m <= 2; ++m) {
        const int64_t o = i0 + m;
        const double delta = c - static_cast<double>(o), t = std::fabs(delta);
        double w = 0.0;
        if (t <= 1.0) {
          w = ((a + 2.0) * ((t * t) * t)) - ((a + 3.0) * (delta * delta)) + 1.0;
        } else if (t < 2.0) {
          w = (((t * t) * t) * a) - ((5.0 * a) * (delta * delta)) + ((8.0 * a) * t) - (4.0 * a);
        }
        if (config.exclude_outside && (o < 0 || o >= static_cast<int64_t>(in_len))) w = 0.0;
        taps.push_back({clamp(o), w});
        total += w;
      }
      if (config.exclude_outside && total != 0.0) {
        for (AxisSample& t : taps) t.weight /= total;
      }
      return taps;
    }
  }
  return {};
}

Result<void> sample(const ResizeConfig& config, const TensorView& x, const TensorView* roi,
                    std::span<const uint64_t> axes, std::span<const double> scales, const TensorMut& y) {
  const size_t rank = x.dims.size();
  const size_t n = axes.size();
  const bool crop = config.coordinate_transformation_mode == CoordinateTransform::TfCropAndResize;
  std::vector<double> starts(n, 0.0), ends(n, 0.0);
  if (crop) {
    if (roi == nullptr) {
      return fail(cat("Resize: WHAT: tf_crop_and_resize has no ROI input. WHY: this coordinate mode needs "
                      "start/end coordinates for each resize axis. HOW: provide a ROI vector with ",
                      2 * n, " values."));
    }
    const dtype::DenseF32 r = TARNEL_TRY(dtype::to_dense_f32_widen("Resize", *roi));
    if (r.size() != 2 * n) {
      return fail(cat("Resize: WHAT: ROI has ", r.size(), " values, expected ", 2 * n, " for axes ",
                      args::dims_text(axes),
                      ". WHY: ROI is [starts..., ends...]. HOW: provide two values per resize axis."));
    }
    for (size_t k = 0; k < n; ++k) {
      starts[k] = static_cast<double>(r[k]);
      ends[k] = static_cast<double>(r[k + n]);
    }
  }
  const dtype::DenseF32 values = TARNEL_TRY(dtype::to_dense_f32_widen("Resize", x));
  const std::vector<uint64_t> strides = TARNEL_TRY(contiguous_strides(x.dims));
  const uint64_t count = TARNEL_TRY(checked_numel(y.dims));

  // Taps and outside flags per dimension and output coordinate.
  std::vector<std::vector<std::vector<AxisSample>>> taps(rank);
  std::vector<std::vector<uint8_t>> outside(rank);
  for (size_t d = 0; d < rank; ++d) {
    const auto at = std::ranges::find(axes, d);
    const uint64_t in_len = x.dims[d], out_len = y.dims[d];
    taps[d].reserve(out_len);
    outside[d].assign(out_len, 0);
    std::vector<double> coords;
    if (at != axes.end()) {
      const size_t k = static_cast<size_t>(at - axes.begin());
      for (uint64_t o = 0; o < out_len; ++o) {
        coords.push_back(coordinate(config.coordinate_transformation_mode, o, in_len, out_len, scales[d], starts[k],
                                    ends[k]));
      }
    }
    // A leading axis every output coordinate of which samples its own input
    // index (a scale of 1, as the batch and channels of an image take) is
    // copied, not interpolated: its cubic taps of weight 0 would mix
    // neighbouring channels' infinities into NaN and cost 4 times the work
    // per such axis. The last two axes keep their taps of weight 0.
    bool identity = in_len == out_len && d + 2 < rank;
    for (uint64_t o = 0; o < coords.size() && identity; ++o) identity = coords[o] == static_cast<double>(o);
    for (uint64_t o = 0; o < out_len; ++o) {
      if (coords.empty() || identity) {
        taps[d].push_back({{o, 1.0}});
        continue;
      }
      const double c = coords[o];
      outside[d][o] = crop && (c < 0.0 || c > static_cast<double>(in_len) - 1.0);
      taps[d].push_back(axis_samples(config, in_len, c));
    }
  }

  ProductOutput result(y, count, std::span(&x, 1));
  const std::span<float> out = result.values();
  const bool any_outside =
      std::ranges::any_of(outside, [](const std::vector<uint8_t>& o) { return std::ranges::find(o, 1) != o.end(); });
  const auto trivial_axis = [&](size_t d) {
    return std::ranges::all_of(taps[d],
                               [](const std::vector<AxisSample>& t) { return t.size() == 1 && t[0].weight == 1.0; });
  };
  if (count > 0 && rank >= 2 && !any_outside) {
    // Whole output planes go to the task runtime and each output row walks
    // its columns' taps with plain pointers. The sums nest and the weights
    // multiply as in weighted_sample: leading dimensions outermost, a trivial
    // dimension read as an offset (its level would only add a product by 1
    // and a sum into -0.0).
    const size_t hd = rank - 2, wd = rank - 1;
    const uint64_t out_h = y.dims[hd], out_w = y.dims[wd], plane_out = out_h * out_w;
    const uint64_t planes = count / plane_out;
    const float* src = values.data();
    const bool nearest = config.mode == ResizeMode::Nearest;
    std::vector<size_t> lead_walked;
    for (size_t d = 0; d < hd && !nearest; ++d) {
      if (!trivial_axis(d)) lead_walked.push_back(d);
    }
    // Nearest reads one column index per output column; where every input
    // column is repeated `repeat` times in order (an integer upscale) a row
    // is each value stored `repeat` times, and an output row that reads the
    // same input row as the one before it is a copy of that row.
    std::vector<uint64_t> column;
    uint64_t repeat = 0;
    if (nearest) {
      column.reserve(out_w);
      for (uint64_t ow = 0; ow < out_w; ++ow) column.push_back(taps[wd][ow].front().index);
      const uint64_t in_w = x.dims[wd];
      if (out_w % in_w == 0) {
        repeat = out_w / in_w;
        for (uint64_t ow = 0; ow < out_w && repeat != 0; ++ow) {
          if (column[ow] != ow / repeat) repeat = 0;
        }
      }
    }
    if (config.mode == ResizeMode::Linear && lead_walked.empty()) {
      const std::optional<LinearAxis> rows = linear_axis(taps[hd]), cols = linear_axis(taps[wd]);
      if (rows && cols) {
        std::vector<uint64_t> bases(planes);
        for (uint64_t p = 0; p < planes; ++p) {
          uint64_t rest = p;
          for (size_t d = hd; d-- > 0;) {
            bases[p] += strides[d] * taps[d][rest % y.dims[d]].front().index;
            rest /= y.dims[d];
          }
        }
        linear_planes(src, bases, strides[hd], *rows, *cols, out.data());
        return result.finish("Resize");
      }
    }
    task_runtime::for_each_range(planes, std::max<uint64_t>(1, 16384 / plane_out), [&](size_t first, size_t end) {
      std::vector<const std::vector<AxisSample>*> lead(lead_walked.size());
      for (size_t p = first; p < end; ++p) {
        uint64_t rest = p, base = 0;
        for (size_t d = hd, w = lead.size(); d-- > 0;) {
          const uint64_t o = rest % y.dims[d];
          rest /= y.dims[d];
          if (w > 0 && lead_walked[w - 1] == d) {
            lead[--w] = &taps[d][o];
          } else {
            base += strides[d] * taps[d][o].front().index;
          }
        }
        float* dst = out.data() + p * plane_out;
        for (uint64_t oh = 0; oh < out_h; ++oh, dst += out_w) {
          const std::vector<AxisSample>& rows = taps[hd][oh];
          if (nearest) {
            if (oh > 0 && taps[hd][oh - 1].front().index == rows.front().index) {
              std::copy_n(dst - out_w, out_w, dst);
              continue;
            }
            const float* row = src + base + strides[hd] * rows.front().index;
            switch (repeat) {
              case 1: std::copy_n(row, out_w, dst); break;
              case 2: replicate<2>(row, out_w / 2, dst); break;
              case 4: replicate<4>(row, out_w / 4, dst); break;
              case 8: replicate<8>(row, out_w / 8, dst); break;
              default:
                for (uint64_t ow = 0; ow < out_w; ++ow) dst[ow] = row[column[ow]];
            }
            continue;
          }
          for (uint64_t ow = 0; ow < out_w; ++ow) {
            const std::vector<AxisSample>& cols = taps[wd][ow];
            const auto plane_sum = [&](uint64_t at, double weight) {
              double sum = -0.0;
              for (const AxisSample& th : rows) {
                const float* row = src + at + strides[hd] * th.index;
                const double wh = th.weight * weight;
                double inner = -0.0;
                for (const AxisSample& tw : cols) inner += (tw.weight * wh) * static_cast<double>(row[tw.index]);
                sum += inner;
              }
              return sum;
            };
            const auto lead_sum = [&](const auto& self, size_t level, uint64_t at, double weight) -> double {
              if (level == lead.size()) return plane_sum(at, weight);
              double sum = -0.0;
              for (const AxisSample& t : *lead[level]) {
                sum += self(self, level + 1, at + strides[lead_walked[level]] * t.index, t.weight * weight);
              }
              return sum;
            };
            dst[ow] = static_cast<float>(lead_sum(lead_sum, 0, base, 1.0));
          }
        }
      }
    });
  } else if (count > 0 && config.mode == ResizeMode::Nearest) {
    const float* src = values.data();
    const auto gather = [&](uint64_t begin, uint64_t end) {
      for (uint64_t i = begin; i < end; ++i) {
        uint64_t rest = i, at = 0;
        bool off = false;
        for (size_t d = rank; d-- > 0;) {
          const uint64_t o = rest % y.dims[d];
          rest /= y.dims[d];
          if (outside[d][o]) {
            off = true;
            break;
          }
          at += strides[d] * taps[d][o].front().index;
        }
        out[i] = off ? config.extrapolation_value : src[at];
      }
    };
    uint64_t threshold = 0;
    const uint64_t width = general_width();
    if (__builtin_mul_overflow(kParallelPerThread, width, &threshold)) threshold = UINT64_MAX;
    if (count >= threshold && width > 1) {
      const uint64_t chunk = (count + width * 4 - 1) / (width * 4);
      const uint64_t chunks = (count + chunk - 1) / chunk;
      general_for(chunks, [&](size_t t) { gather(t * chunk, std::min(count, (t + 1) * chunk)); });
    } else {
      gather(0, count);
    }
  } else if (count > 0) {
    // Dimensions whose every tap list is one tap of weight 1 add nothing to
    // the sum's roundings (a product by 1, a sum into -0.0), so the walk
    // reads them as offsets only.
    std::vector<size_t> walked;
    for (size_t d = 0; d < rank; ++d) {
      const bool trivial = std::ranges::all_of(
          taps[d], [](const std::vector<AxisSample>& t) { return t.size() == 1 && t[0].weight == 1.0; });
      if (!trivial) walked.push_back(d);
    }
    std::vector<uint64_t> walked_strides;
    for (size_t d : walked) walked_strides.push_back(strides[d]);
    std::vector<const std::vector<AxisSample>*> lists(walked.size());
    std::vector<uint64_t> index(rank, 0);
    for (uint64_t i = 0; i < count; ++i) {
      bool off = false;
      for (size_t d = 0; d < rank && !off; ++d) off = outside[d][index[d]] != 0;
      if (off) {
        out[i] = config.extrapolation_value;
      } else {
        uint64_t base = 0;
        for (size_t d = 0, w = 0; d < rank; ++d) {
          if (w < walked.size() && walked[w] == d) {
            lists[w++] = &taps[d][index[d]];
          } else {
            base += strides[d] * taps[d][index[d]][0].index;
          }
        }
        out[i] = static_cast<float>(weighted_sample(values.data(), walked_strides, lists, 1.0, 0, base));
      }
      strided::next_index(y.dims, index);
    }
  }
  return result.finish("Resize");
}

}  // namespace tarnel_ep_cpu::kernels::resize
