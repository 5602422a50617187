#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/gemm/product_output.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/pooling/pool_rows_isa.h"
#include "ep_cpu/kernels/pooling/pooling.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ep_cpu/scheduling/loops/stealing_ranges.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::pooling {

using tarnel_ep_api::fail;
using tarnel_ir::cat;
using tarnel_ir::DataType;

namespace {

constexpr std::string_view kOp = "Pool";

Result<std::vector<int64_t>> positive_attrs(const tarnel_ir::Node& node, std::string_view name, size_t r) {
  const tarnel_ir::Attribute* a = node.attr(name);
  const std::vector<int64_t>* v = a ? a->as_ints() : nullptr;
  std::vector<int64_t> values = v ? *v : std::vector<int64_t>(r, 1);
  if (values.size() != r || std::ranges::any_of(values, [](int64_t x) { return x < 1; })) {
    return fail(cat("Pool: ", name, " must contain ", r, " positive values"));
  }
  return values;
}

Result<AutoPad> auto_pad(const tarnel_ir::Node& node) {
  const tarnel_ir::Attribute* a = node.attr("auto_pad");
  const std::optional<std::string_view> text = a ? a->as_str() : std::nullopt;
  if (!text || *text == "NOTSET") return AutoPad::NotSet;
  if (*text == "SAME_UPPER") return AutoPad::SameUpper;
  if (*text == "SAME_LOWER") return AutoPad::SameLower;
  if (*text == "VALID") return AutoPad::Valid;
  return fail(cat("Pool: unsupported auto_pad ", tarnel_ir::debug_quote(*text)));
}

Result<PoolParams> pool_params(const tarnel_ir::Node& node, size_t r) {
  PoolParams p;
  const tarnel_ir::Attribute* ks = node.attr("kernel_shape");
  const std::vector<int64_t>* k = ks ? ks->as_ints() : nullptr;
  if (!k) return fail("Pool: kernel_shape is required");
  if (k->size() != r || std::ranges::any_of(*k, [](int64_t x) { return x < 1; })) {
    return fail(cat("Pool: kernel_shape must contain ", r, " positive values"));
  }
  p.kernel_shape.assign(k->begin(), k->end());
  const tarnel_ir::Attribute* pa = node.attr("pads");
  if (const std::vector<int64_t>* pads = pa ? pa->as_ints() : nullptr) {
    if (pads->size() != 2 * r || std::ranges::any_of(*pads, [](int64_t x) { return x < 0; })) {
      return fail(cat("Pool: pads must contain ", r, " * 2 non-negative values"));
    }
    p.pads = *pads;
  } else {
    p.pads.assign(2 * r, 0);
  }
  p.strides = TARNEL_TRY(positive_attrs(node, "strides", r));
  p.dilations = TARNEL_TRY(positive_attrs(node, "dilations", r));
  p.auto_pad = TARNEL_TRY(auto_pad(node));
  p.ceil_mode = args::int_attr(node, "ceil_mode").value_or(0) != 0;
  return p;
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> make_pool(std::string_view op, const tarnel_ir::Node& node,
                                                         std::span<const std::vector<int64_t>> shapes,
                                                         PoolKind::Tag tag) {
  if (shapes.empty()) return fail(cat(op, ": missing input shape"));
  if (shapes[0].size() < 3) return fail(cat(op, ": input must have rank >= 3"));
  const size_t r = shapes[0].size() - 2;
  PoolKind kind;
  kind.tag = tag;
  if (tag == PoolKind::Tag::Lp) {
    const int64_t p = args::int_attr(node, "p").value_or(2);
    if (p < 1 || p > std::numeric_limits<int32_t>::max()) return fail("LpPool: p must be a positive 32-bit integer");
    kind.p = static_cast<int32_t>(p);
  }
  PoolParams params = TARNEL_TRY(pool_params(node, r));
  if (tag == PoolKind::Tag::Max) kind.storage_order = args::int_attr(node, "storage_order").value_or(0) != 0;
  if (tag == PoolKind::Tag::Average) {
    kind.count_include_pad = args::int_attr(node, "count_include_pad").value_or(0) != 0;
  }
  return std::make_unique<PoolKernel>(std::move(params), kind);
}

}  // namespace

void sum_run_scalar(float* w, const float* v, size_t stride, size_t n) {
  for (size_t o = 0; o < n; ++o) w[o] = w[o] + v[o * stride];
}

void max_rows_scalar(float* out, const float* const* rows, size_t n_rows, const size_t* offsets, size_t n_taps,
                     size_t n) {
  for (size_t o = 0; o < n; ++o) {
    float best = -std::numeric_limits<float>::infinity();
    for (size_t r = 0; r < n_rows; ++r)
      for (size_t u = 0; u < n_taps; ++u) {
        const float x = rows[r][offsets[u] + o];
        best = x > best ? x : best;
      }
    out[o] = best;
  }
}

void max_window_scalar(const WindowRows& w) {
  for (size_t i = 0; i < w.out_rows; ++i)
    for (size_t o = 0; o < w.n; ++o) {
      float best = -std::numeric_limits<float>::infinity();
      for (size_t r = 0; r < w.row_count[i]; ++r)
        for (size_t u = 0; u < w.kw; ++u) {
          const std::ptrdiff_t col = std::ptrdiff_t(o * w.sw + u) + w.first;
          if (col < 0 || col >= std::ptrdiff_t(w.width)) continue;
          const float x = w.plane[w.row_first[i] + std::ptrdiff_t(r * w.row_step) + col];
          best = x > best ? x : best;
        }
      w.out[i * w.out_step + o] = best;
    }
}

void sum_run(float* w, const float* v, size_t stride, size_t n) {
  static const bool vector = has_isa(IsaTier::Avx2);
  (vector && stride <= 2 ? &avx2::sum_run : &sum_run_scalar)(w, v, stride, n);
}

void max_rows(float* out, const float* const* rows, size_t n_rows, const size_t* offsets, size_t n_taps, size_t n) {
  static const auto body = has_isa(IsaTier::Avx512) ? &avx512::max_rows
                           : has_isa(IsaTier::Avx2) ? &avx2::max_rows
                                                    : &max_rows_scalar;
  body(out, rows, n_rows, offsets, n_taps, n);
}

void max_window(const WindowRows& w) {
  static const bool avx512 = has_isa(IsaTier::Avx512), avx2 = has_isa(IsaTier::Avx2);
  if (!window_fits(w.kw, w.sw)) return max_window_scalar(w);
  (avx512 ? &avx512::max_window : avx2 ? &avx2::max_window : &max_window_scalar)(w);
}

// Phase b of the row (columns b, b + sw, ... below width) at out + b * phase_w.
void split_phases(const float* row, uint64_t width, uint64_t sw, uint64_t phase_w, float* out) {
  static const bool vector = has_isa(IsaTier::Avx2);
  if (vector && sw == 2) {
    avx2::split_pairs(row, width, out, out + phase_w);
    return;
  }
  for (uint64_t b = 0; b < sw; ++b)
    for (uint64_t j = 0; j * sw + b < width; ++j) out[b * phase_w + j] = row[j * sw + b];
}

float int_power(float v, int32_t p) {
  float base = std::fabs(v), result = 1.0f;
  for (uint32_t bits = static_cast<uint32_t>(p); bits != 0; bits >>= 1) {
    if (bits & 1) result *= base;
    base *= base;
  }
  return result;
}

PoolGeometry pool_geometry(const PoolParams& params, std::span<const uint64_t> spatial) {
  const size_t r = spatial.size();
  PoolGeometry g{std::vector<uint64_t>(r), params.pads};
  for (size_t i = 0; i < r; ++i) {
    const int64_t x = static_cast<int64_t>(spatial[i]);
    const int64_t k = static_cast<int64_t>(params.kernel_shape[i]), d = params.dilations[i], s = params.strides[i];
    const int64_t ext = (k - 1) * d + 1;
    int64_t& pb = g.pads[i];
    int64_t& pe = g.pads[r + i];
    switch (params.auto_pad) {
      case AutoPad::SameUpper:
      case AutoPad::SameLower: {
        const uint64_t o = (spatial[i] + static_cast<uint64_t>(s) - 1) / static_cast<uint64_t>(s);
        const int64_t need = (static_cast<int64_t>(std::max<uint64_t>(o, 1)) - 1) * s + ext;
        const int64_t total = need > x ? need - x : 0;
        pb = params.auto_pad == AutoPad::SameUpper ? total / 2 : total - total / 2;
        pe = total - pb;
        g.out[i] = o;
        break;
      }
      case AutoPad::Valid:
        pb = pe = 0;
        g.out[i] = x >= ext ? static_cast<uint64_t>((x - ext) / s + 1) : 0;
        break;
      case AutoPad::NotSet: {
        const int64_t span = x + pb + pe - ext;
        if (!params.ceil_mode) {
          g.out[i] = span >= 0 ? static_cast<uint64_t>(span / s + 1) : 0;
        } else {
          // The last window is dropped when it would start inside the end pads.
          const int64_t q = (span + s - 1) / s;
          g.out[i] = q < 0 ? 0 : static_cast<uint64_t>(q * s < x + pb ? q + 1 : q);
        }
        break;
      }
    }
  }
  return g;
}

Result<void> PoolKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(args::check_counts(kOp, 1, 1, inputs, outputs));
  const TensorView& x = inputs[0];
  if (x.dims.size() < 3) return fail("Pool: input must have rank >= 3");
  const size_t r = params_.kernel_shape.size();
  if (x.dims.size() != r + 2) {
    return fail(cat("Pool: input rank ", x.dims.size(), " differs from the rank ", r + 2,
                    " the node was compiled for"));
  }
  if (outputs.size() > 2) return fail("MaxPool: supports at most two outputs");
  if (outputs.size() == 2 && kind_.tag != PoolKind::Tag::Max) {
    return fail("AveragePool and LpPool have exactly one output");
  }
  const std::span<const uint64_t> spatial(x.dims.data() + 2, r);
  const PoolGeometry g = pool_geometry(params_, spatial);
  const TensorMut& y = outputs[0];
  // Compared in place: the expected shape is built only for the message.
  if (y.dims.size() != r + 2 || y.dims[0] != x.dims[0] || y.dims[1] != x.dims[1] ||
      !std::ranges::equal(std::span(y.dims).subspan(2), g.out)) {
    std::vector<uint64_t> expected = {x.dims[0], x.dims[1]};
    expected.insert(expected.end(), g.out.begin(), g.out.end());
    return fail(cat("Pool: output shape ", args::dims_text(y.dims), " does not match expected ",
                    args::dims_text(expected)));
  }
  const bool indices = args::wanted(outputs, 1);
  if (indices && (outputs[1].dtype != DataType::Int64 || !std::ranges::equal(outputs[1].dims, y.dims))) {
    return fail("MaxPool: Indices must be an Int64 tensor with the output shape");
  }
  const dtype::DenseF32 xv = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, x));

  uint64_t plane = 1, taps = 1, positions = 1;
  for (size_t i = 0; i < r; ++i) {
    plane *= spatial[i];
    taps *= params_.kernel_shape[i];
    positions *= g.out[i];
  }
  const uint64_t planes = x.dims[0] * x.dims[1];
  const bool is_max = kind_.tag == PoolKind::Tag::Max;
  ProductOutput result(y, planes * positions, std::span(&x, 1));
  const std::span<float> values = result.values();
  std::vector<int64_t> index_list(is_max && indices ? planes * positions : 0);
  // Row-major strides of the spatial axes, for the flat offset of a tap.
  // Only the walk of other ranks than two reads them.
  std::vector<int64_t> stride(r != 2 ? r : 0, 1);
  for (size_t i = stride.size(); i-- > 1;) stride[i - 1] = stride[i] * static_cast<int64_t>(spatial[i]);
  const float inv_p = kind_.tag == PoolKind::Tag::Lp ? 1.0f / static_cast<float>(kind_.p) : 1.0f;
  const int64_t count_taps = static_cast<int64_t>(taps);
  // Per output position, each axis's taps inside the input form one run
  // [lo, hi) of tap coordinates; walking those runs in row-major order visits
  // exactly the taps the full window walk would read, in the same order.
  struct Run {
    int64_t start;
    uint64_t lo, hi;
  };
  auto axis_run = [&](size_t i, uint64_t at) {
    const int64_t d = params_.dilations[i], k = static_cast<int64_t>(params_.kernel_shape[i]);
    const int64_t extent = static_cast<int64_t>(spatial[i]);
    const int64_t start = static_cast<int64_t>(at) * params_.strides[i] - g.pads[i];
    // First u with start + u * d >= 0, first u with start + u * d >= extent.
    // Undilated windows skip the divisions: two a run, they were most of a
    // small pool's setup.
    const auto taps_below = [d](int64_t span) { return span <= 0 ? 0 : d == 1 ? span : (span + d - 1) / d; };
    const int64_t first = taps_below(-start), past = taps_below(extent - start);
    return Run{start, static_cast<uint64_t>(std::min(first, k)), static_cast<uint64_t>(std::min(past, k))};
  };
  auto finish = [&](float acc, uint64_t count, float best, int64_t best_index, uint64_t o) {
    switch (kind_.tag) {
      case PoolKind::Tag::Average: {
        const uint64_t divisor = kind_.count_include_pad ? static_cast<uint64_t>(count_taps) : count;
        values[o] = divisor == 0 ? 0.0f : acc / static_cast<float>(divisor);
        break;
      }
      case PoolKind::Tag::Lp: values[o] = count == 0 ? 0.0f : std::pow(acc, inv_p); break;
      case PoolKind::Tag::Max:
        values[o] = best;
        if (indices) index_list[o] = best_index;
        break;
    }
  };
  const size_t last = r - 1;
  const int64_t d_last = params_.dilations[last];

  // Two spatial axes: the runs of every output row and column are tabulated
  // once per call, so each output only walks its taps.
  // Sized once and written in place: grown a push_back at a time, they took
  // a reallocation and a copy at every power of two.
  // Only the tables a call's plane body reads are built: the serial work
  // before the loop was 3.6 us of the stem's 3 x 3 / 2 call at eight threads
  // (Zen 5, timed per call), 2.5 us of it building tables, some for bodies
  // the call does not run; without those, 1.4-1.6 us.
  const bool max_values = is_max && !indices;
  std::vector<Run> row_runs(r == 2 ? g.out[0] : 0), col_runs(r == 2 && !max_values ? g.out[1] : 0);
  for (uint64_t o = 0; o < row_runs.size(); ++o) row_runs[o] = axis_run(0, o);
  for (uint64_t o = 0; o < col_runs.size(); ++o) col_runs[o] = axis_run(1, o);
  auto plane_2d = [&]<PoolKind::Tag K, bool kIndex>(uint64_t p) {
    const uint64_t base = p * plane;
    const float* src = xv.data() + base;
    const int64_t width = static_cast<int64_t>(spatial[1]), height = static_cast<int64_t>(spatial[0]);
    const int64_t d_row = params_.dilations[0];
    uint64_t o = p * positions;
    for (const Run& rr : row_runs) {
      for (const Run& cr : col_runs) {
        float acc = 0.0f, best = -std::numeric_limits<float>::infinity();
        int64_t best_index = 0;
        const uint64_t n = cr.hi > cr.lo ? cr.hi - cr.lo : 0;
        const uint64_t rows = rr.hi > rr.lo ? rr.hi - rr.lo : 0;
        const uint64_t count = n * rows;
        const int64_t first_pos = cr.start + static_cast<int64_t>(cr.lo) * d_last;
        for (uint64_t t = rr.lo; n > 0 && t < rr.hi; ++t) {
          const int64_t pos_h = rr.start + static_cast<int64_t>(t) * d_row;
          const float* v = src + pos_h * width + first_pos;
          if constexpr (K == PoolKind::Tag::Average) {
            for (uint64_t u = 0; u < n; ++u) acc = acc + v[u * static_cast<uint64_t>(d_last)];
          } else if constexpr (K == PoolKind::Tag::Lp) {
            for (uint64_t u = 0; u < n; ++u) acc = acc + int_power(v[u * static_cast<uint64_t>(d_last)], kind_.p);
          } else if constexpr (!kIndex) {
            // Without indices the first-maximum rule only needs the value.
            for (uint64_t u = 0; u < n; ++u) {
              const float xu = v[u * static_cast<uint64_t>(d_last)];
              best = xu > best ? xu : best;
            }
          } else {
            for (uint64_t u = 0; u < n; ++u) {
              const float xu = v[u * static_cast<uint64_t>(d_last)];
              if (!(xu > best)) continue;
              best = xu;
              const int64_t pos_w = first_pos + static_cast<int64_t>(u) * d_last;
              best_index = static_cast<int64_t>(base) + (kind_.storage_order ? pos_w * height + pos_h
                                                                              : pos_h * width + pos_w);
            }
          }
        }
        if constexpr (K == PoolKind::Tag::Average) {
          const uint64_t divisor = kind_.count_include_pad ? static_cast<uint64_t>(count_taps) : count;
          values[o++] = divisor == 0 ? 0.0f : acc / static_cast<float>(divisor);
        } else if constexpr (K == PoolKind::Tag::Max && !kIndex) {
          values[o++] = best;
        } else {
          finish(acc, count, best, best_index, o++);
        }
      }
    }
  };
  auto plane_nd = [&](uint64_t p) {
    std::vector<uint64_t> at(r, 0), tap(r, 0), lo(r), hi(r);
    std::vector<int64_t> start(r);
    const uint64_t base = p * plane;
    const float* src = xv.data() + base;
    for (uint64_t q = 0; q < positions; ++q) {
      bool empty = false;
      for (size_t i = 0; i < r; ++i) {
        const Run run = axis_run(i, at[i]);
        start[i] = run.start;
        lo[i] = run.lo;
        hi[i] = run.hi;
        empty = empty || lo[i] >= hi[i];
      }
      float acc = 0.0f, best = -std::numeric_limits<float>::infinity();
      uint64_t count = 0;
      int64_t best_index = 0;
      for (size_t i = 0; i < r && !empty; ++i) tap[i] = lo[i];
      while (!empty) {
        // The offset of the row of taps along the last axis.
        int64_t row = 0;
        for (size_t i = 0; i < last; ++i) {
          row += (start[i] + static_cast<int64_t>(tap[i]) * params_.dilations[i]) * stride[i];
        }
        const int64_t first_pos = start[last] + static_cast<int64_t>(lo[last]) * d_last;
        const float* v = src + row + first_pos;
        const uint64_t n = hi[last] - lo[last];
        switch (kind_.tag) {
          case PoolKind::Tag::Average:
            for (uint64_t u = 0; u < n; ++u) acc = acc + v[u * static_cast<uint64_t>(d_last)];
            count += n;
            break;
          case PoolKind::Tag::Lp:
            for (uint64_t u = 0; u < n; ++u) acc = acc + int_power(v[u * static_cast<uint64_t>(d_last)], kind_.p);
            count += n;
            break;
          case PoolKind::Tag::Max:
            for (uint64_t u = 0; u < n; ++u) {
              const float xu = v[u * static_cast<uint64_t>(d_last)];
              if (!(xu > best)) continue;
              best = xu;
              tap[last] = lo[last] + u;
              int64_t offset = 0;
              if (kind_.storage_order) {
                for (size_t i = r; i-- > 0;) {
                  const int64_t pos = start[i] + static_cast<int64_t>(tap[i]) * params_.dilations[i];
                  offset = offset * static_cast<int64_t>(spatial[i]) + pos;
                }
              } else {
                offset = row + first_pos + static_cast<int64_t>(u) * d_last;
              }
              best_index = static_cast<int64_t>(base) + offset;
            }
            break;
        }
        // Next row of taps over the leading axes.
        size_t i = last;
        while (i-- > 0) {
          if (++tap[i] < hi[i]) break;
          tap[i] = lo[i];
        }
        if (i == static_cast<size_t>(-1)) break;
      }
      finish(acc, count, best, best_index, p * positions + q);
      for (size_t i = r; i-- > 0;) {
        if (++at[i] < g.out[i]) break;
        at[i] = 0;
      }
    }
  };
  // A sum without indices sweeps a plane one tap at a time over a whole output
  // row: each output still takes its taps in row-major order and skips those
  // in the pads, so its sum is that of the walk above, but the
  // inner loop runs over consecutive outputs with nothing to decide per tap.
  // Tap column u lies inside the input for the outputs [tap_lo[u], tap_hi[u]).
  std::vector<uint64_t> tap_lo, tap_hi;
  if (r == 2 && !is_max) {
    const int64_t sw = params_.strides[1], pl = g.pads[1], width = static_cast<int64_t>(spatial[1]);
    for (uint64_t u = 0; u < params_.kernel_shape[1]; ++u) {
      const int64_t shift = static_cast<int64_t>(u) * d_last - pl;  // input column of output 0
      const int64_t lo = shift >= 0 ? 0 : (-shift + sw - 1) / sw;
      const int64_t hi = width - shift <= 0 ? 0 : (width - shift + sw - 1) / sw;
      tap_lo.push_back(static_cast<uint64_t>(std::min<int64_t>(lo, static_cast<int64_t>(g.out[1]))));
      tap_hi.push_back(std::max(tap_lo.back(), static_cast<uint64_t>(std::min<int64_t>(hi, static_cast<int64_t>(g.out[1])))));
    }
  }
  // A strided sweep first splits each input row into its sw column phases
  // (phase b holds columns b, b + sw, ...): every tap then reads one phase as
  // a run of consecutive values, where it read every sw-th value before, once
  // per tap and output row.
  auto plane_rows = [&]<PoolKind::Tag K>(uint64_t p, std::vector<float>& acc, std::vector<float>& split) {
    const float* src = xv.data() + p * plane;
    const uint64_t out_w = g.out[1];
    const int64_t width = static_cast<int64_t>(spatial[1]), d_row = params_.dilations[0];
    const uint64_t sw = static_cast<uint64_t>(params_.strides[1]);
    const uint64_t phase_w = (static_cast<uint64_t>(width) + sw - 1) / sw;
    acc.resize(out_w);
    if (sw > 1) split.resize(sw * phase_w);
    float* out = values.data() + p * positions;
    for (const Run& rr : row_runs) {
      std::fill(acc.begin(), acc.end(), 0.0f);
      float* a = acc.data();
      for (uint64_t t = rr.lo; t < rr.hi; ++t) {
        const float* row = src + (rr.start + static_cast<int64_t>(t) * d_row) * width;
        if (sw > 1) split_phases(row, static_cast<uint64_t>(width), sw, phase_w, split.data());
        for (size_t u = 0; u < tap_lo.size(); ++u) {
          const uint64_t n = tap_hi[u] - tap_lo[u];
          if (n == 0) continue;
          const uint64_t col = tap_lo[u] * sw + static_cast<uint64_t>(static_cast<int64_t>(u) * d_last - g.pads[1]);
          const float* __restrict v = sw > 1 ? split.data() + col % sw * phase_w + col / sw : row + col;
          float* __restrict w = a + tap_lo[u];
          if constexpr (K == PoolKind::Tag::Average) {
            sum_run(w, v, 1, n);
          } else {
            for (uint64_t o = 0; o < n; ++o) w[o] = w[o] + int_power(v[o], kind_.p);
          }
        }
      }
      const uint64_t rows = rr.hi > rr.lo ? rr.hi - rr.lo : 0;
      for (uint64_t o = 0; o < out_w; ++o) {
        const Run& cr = col_runs[o];
        const uint64_t count = rows * (cr.hi > cr.lo ? cr.hi - cr.lo : 0);
        if constexpr (K == PoolKind::Tag::Average) {
          const uint64_t divisor = kind_.count_include_pad ? static_cast<uint64_t>(count_taps) : count;
          out[o] = divisor == 0 ? 0.0f : a[o] / static_cast<float>(divisor);
        } else {
          out[o] = count == 0 ? 0.0f : std::pow(a[o], inv_p);
        }
      }
      out += out_w;
    }
  };
  // A maximum without indices splits each input row once into its sw column
  // phases inside -infinity pads, which never win, so no tap is skipped: every
  // tap of an output row reads a run of out_w consecutive values at a fixed
  // offset, and each output takes its whole window, in row-major order, in one
  // register. Split rows stay in a ring of one window's height, for the next
  // output rows that share them.
  const uint64_t max_sw = static_cast<uint64_t>(r == 2 ? params_.strides[1] : 1);
  const uint64_t max_pl = static_cast<uint64_t>(r == 2 ? g.pads[1] : 0);
  const uint64_t max_width = r == 2 ? spatial[1] : 0, max_out_w = r == 2 ? g.out[1] : 0;
  const uint64_t max_kw = r == 2 ? params_.kernel_shape[1] : 0;
  const uint64_t reach = max_kw > 0 ? (max_kw - 1) * static_cast<uint64_t>(d_last) : 0;
  const uint64_t max_phase_w =
      std::max(max_out_w + reach / max_sw, max_width == 0 ? 0 : (max_width - 1 + max_pl) / max_sw + 1);
  // Where a vector body takes the window, it reads the rows as stored.
  static void (*const window_body)(const WindowRows&) = has_isa(IsaTier::Avx512) ? &avx512::max_window
                                                         : has_isa(IsaTier::Avx2)  ? &avx2::max_window
                                                                                   : nullptr;
  const bool direct_max = window_body != nullptr && r == 2 && d_last == 1 && window_fits(max_kw, max_sw);
  std::vector<size_t> tap_offsets(max_values && !direct_max ? max_kw : 0);
  for (uint64_t u = 0; u < tap_offsets.size(); ++u) {
    const uint64_t c = u * static_cast<uint64_t>(d_last);
    tap_offsets[u] = c % max_sw * max_phase_w + c / max_sw;
  }
  // A power of two of at least one window's height: the rows of a window land
  // in distinct slots, found by a mask rather than a division per row.
  const size_t ring_rows =
      r == 2 ? std::bit_ceil(static_cast<size_t>((params_.kernel_shape[0] - 1) * static_cast<uint64_t>(params_.dilations[0]) + 1))
             : 0;
  auto split_padded = [&](const float* row, float* dst) {
    static const bool vector = has_isa(IsaTier::Avx2);
    if (max_sw == 1) {
      std::memcpy(dst + max_pl, row, max_width * sizeof(float));
    } else if (vector && max_sw == 2) {
      avx2::split_pairs(row, max_width, dst + max_pl % 2 * max_phase_w + max_pl / 2,
                        dst + (max_pl + 1) % 2 * max_phase_w + (max_pl + 1) / 2);
    } else {
      for (uint64_t j = 0; j < max_width; ++j) dst[(j + max_pl) % max_sw * max_phase_w + (j + max_pl) / max_sw] = row[j];
    }
  };
  // The input rows of each output row's windows: the first's offset from
  // the first plane and their count. Planes of a few output rows are stacked
  // one below the other, so that a run of them is one call of the window
  // body: one call a plane cost the body's setup per plane (288 planes of
  // 2 x 160 at 2 x 2 / 2). Taller planes are not: the serial tables of a
  // stack (64 planes of 56 output rows) cost eight threads a fifth of the
  // call.
  const size_t out_h = row_runs.size();
  const bool stacked = direct_max && out_h <= 4;
  std::vector<int64_t> window_first(direct_max ? (stacked ? planes : 1) * out_h : 0);
  std::vector<size_t> window_count(window_first.size());
  for (size_t i = 0; i < (direct_max ? out_h : 0); ++i) {
    const Run& rr = row_runs[i];
    window_first[i] = (rr.start + static_cast<int64_t>(rr.lo) * params_.dilations[0]) * static_cast<int64_t>(max_width);
    window_count[i] = rr.hi > rr.lo ? rr.hi - rr.lo : 0;
  }
  for (size_t i = out_h; i < window_first.size(); ++i) {
    window_first[i] = window_first[i - out_h] + static_cast<int64_t>(plane);
    window_count[i] = window_count[i - out_h];
  }
  // The body sweeps all its rows once per 64 outputs of a row: wider
  // outputs take the planes in stacks that the second sweep still finds in
  // the core's own cache.
  const uint64_t stack = max_out_w <= 64 ? planes : std::max<uint64_t>(1, (uint64_t{128} << 10) / (plane * sizeof(float)));
  auto planes_max = [&](uint64_t first, uint64_t end) {
    for (uint64_t p = first; p < end; p += stack) {
      const uint64_t last = std::min(end, p + stack);
      window_body(WindowRows{values.data() + p * positions, xv.data(), max_width, window_first.data() + p * out_h,
                             window_count.data() + p * out_h, static_cast<size_t>(params_.dilations[0]) * max_width,
                             (last - p) * out_h, -static_cast<std::ptrdiff_t>(max_pl), max_kw, max_sw, max_out_w,
                             max_out_w});
    }
  };
  auto plane_max = [&](uint64_t p, std::vector<float>& ring, std::vector<int64_t>& held) {
    const float* src = xv.data() + p * plane;
    if (direct_max) {
      window_body(WindowRows{values.data() + p * positions, src, max_width, window_first.data(), window_count.data(),
                             static_cast<size_t>(params_.dilations[0]) * max_width, out_h,
                             -static_cast<std::ptrdiff_t>(max_pl), max_kw, max_sw, max_out_w, max_out_w});
      return;
    }
    const size_t row_len = max_sw * max_phase_w;
    if (ring.empty()) ring.assign(ring_rows * row_len, -std::numeric_limits<float>::infinity());
    held.assign(ring_rows, -1);
    const int64_t d_row = params_.dilations[0];
    std::vector<const float*> rows;
    float* out = values.data() + p * positions;
    for (const Run& rr : row_runs) {
      rows.clear();
      for (uint64_t t = rr.lo; t < rr.hi; ++t) {
        const int64_t h = rr.start + static_cast<int64_t>(t) * d_row;
        const size_t slot = static_cast<size_t>(h) & (ring_rows - 1);
        float* dst = ring.data() + slot * row_len;
        if (held[slot] != h) {
          split_padded(src + h * static_cast<int64_t>(max_width), dst);
          held[slot] = h;
        }
        rows.push_back(dst);
      }
      max_rows(out, rows.data(), rows.size(), tap_offsets.data(), tap_offsets.size(), max_out_w);
      out += max_out_w;
    }
  };
  if (positions > 0) {
    // Planes are independent; a task takes whole planes, at least ~4k taps of
    // work. With ~16k, 288 planes of 2 x 160 at 2 x 2 / 2 ran as five tasks,
    // each reading its planes from the cores that wrote them (eight threads,
    // Zen 5: 23-28 -> 16-20 us).
    // Bands of output rows over every plane, one per thread, aligned with
    // the bands of the convolution before (the host's pool gave each band
    // to the thread that had written its input rows), did not pay inside the
    // models (eight threads, the Xeon, amx; medians of six pairs): 3 x 3 / 2
    // on 64 planes of 112 went from 62 to 86 us, 2 x 2 / 2 on 32 planes from
    // 53 to 51. The reads turned local (a band's 200 KB of input read in
    // 7.5 us), but writing a band's output alone took 16-24 us a task: its
    // lines, 1.5 KB a plane, were held by other cores.
    // Inside the models the call waits on the lines the conv left in other
    // cores, not on the row bodies: the same 3 x 3 / 2 call with its input
    // warm on the calling cores takes 19 us. Nothing else tried paid (same
    // setting, medians of 2-5 pairs, 2 x 2 / 2 | 3 x 3 / 2 in us): half, one
    // or two tasks per thread (50-55 | 52-64, no order); the window bodies fetching 16 output
    // rows ahead instead of 4 (51 | 45 against 45 | 51: one case lost what the
    // other won; alone on one thread the 3 x 3 / 2 went from 162 to 180), or
    // 8 ahead (47 | 48); fetching to the second-level cache only (47 | 56
    // against 44 | 54); streaming each plane's output past the caches (58 |
    // 72 against 55 | 52); each task starting its planes at its own share of
    // the rows, so that the threads do not all read the first band's writer
    // at once (51 | 56 against 51 | 53).
    // Eight threads on Zen 5 tell the same (stem model, two pairs, 3 x 3 / 2
    // on 64 planes of 112 | 2 x 2 / 2 on 32 planes, in us): bands over every
    // plane, even cut on cache-line boundaries, 48-54 | 26-29 -> 73-79 |
    // 34-39, each task then reading 64 short runs of rows where a plane is
    // one long run; each task's planes stacked into one window-body call, so
    // that it fetches a plane's first rows while it sums the last ones of
    // the plane before, level (kernel bench, input written by the pool: 46,
    // 50, 47 against 46, 40, 36); one task per thread, level (stem: 46-49
    // against 51). Bands of output rows cut as the stem conv cuts its rows,
    // so that each thread read only the rows it had written (the loop
    // timeline showed each band on the thread that wrote its rows), still
    // lost in the model: 47-51 -> 60 us (three pairs); with the input warm
    // in the kernel bench both took 23-24 us. The depthwise conv after it cut
    // into the same bands as well, so that the whole chain down to the 1 x 1
    // conv (which splits by positions) stayed on one core per band, lost
    // more: this call 43-47 -> 59-67 us, the depthwise 26-29 -> 47-55, the
    // 1 x 1 no faster, the model 551-563 -> 569-598 us (three pairs): a
    // thread took 23-51 us over its band where its two tasks of planes took
    // 26-41 together. One Zen 5 thread reads no faster from its own
    // second-level cache either: 16 planes of 112 that stay there take
    // 0.95-1.15 us a plane, 64 planes 1.0-1.2 in the kernel bench and
    // 1.05-1.3 inside the stem model, so the window body, not the reads,
    // bounds the one-thread call.
    // Nor did the task count or the stores (stem model and CNN 5, eight
    // threads, Zen 5, 3-4 pairs, 3 x 3 / 2 | 2 x 2 / 2 in us): one task per
    // thread left no task for the threads that finish early to take from the
    // late ones (51 -> 75 | 29 -> 34); four a thread, level (55 | 29 either
    // way); each plane's output summed into a buffer of one plane and
    // streamed past the caches, so that no store waits on a line the next
    // layer's cores hold, lost (50-56 -> 61-78 | 26-30 -> 34-40).
    // Nor did bands taken only where the conv before had just written this
    // input in row bands over the pool (a per-thread note its loop left), the
    // call keeping the same thread per share of the rows, each thread's rows
    // cut into units of whole planes so that the early threads take the late
    // ones' last planes (same setting, medians of 2-3 runs alternated in one
    // build, 3 x 3 / 2 | 2 x 2 / 2 in us): planes 48-52 | 25-31; bands in 8
    // units 52-71 | 31-32, in 16 59-63 | 30-31, in 32 59-62 | 31-32, in 64
    // 62-63 | 32-33. A unit read 58-99% (most units over 88%) of its input
    // rows from its own thread's writes, yet the units of three threads took
    // 13-15 us and those of the other five 19-27; the depthwise conv after
    // it, then reading the lines of every core, went from 24 to 30 us (loop
    // timeline). Neither the stores (into a scratch plane rather than the
    // output, the bands took 49-50 | 21-25) nor the calls' cold first rows
    // (each plane's band rows fetched one plane ahead: 54-55 | 31-41) made up
    // the difference.
    const uint64_t work = std::max<uint64_t>(positions * taps, 1);
    const size_t min_planes = static_cast<size_t>(std::max<uint64_t>(1, 4096 / work));
    auto planes_of = [&](auto&& each) {
      std::vector<float> acc, split, ring;
      std::vector<int64_t> held;
      each([&](size_t p) {
        if (r != 2) {
          plane_nd(p);
        } else if (kind_.tag == PoolKind::Tag::Average) {
          plane_rows.template operator()<PoolKind::Tag::Average>(p, acc, split);
        } else if (kind_.tag == PoolKind::Tag::Lp) {
          plane_rows.template operator()<PoolKind::Tag::Lp>(p, acc, split);
        } else if (indices) {
          plane_2d.template operator()<PoolKind::Tag::Max, true>(p);
        } else {
          plane_max(p, ring, held);
        }
      });
    };
    // Planes of a few thousand taps or more: one share of planes per thread,
    // the threads done first taking over the last planes of the others
    // (StealingRanges). Tasks of fixed shares, two a thread, left the host's
    // pool a tail of up to a whole task: the threads' time in the loop differed
    // by up to a third (26-36 us). Eight threads, Zen 5, loop timeline,
    // alternated pairs, with the tables above: the stem's 3 x 3 / 2 on 64
    // planes of 112 44-51 -> 41-42 us a call (three pairs; the loop's
    // finish-spread 14-16 -> 3.5-4.2 us, its busy time a thread 32-36 -> 35 us,
    // as a plane taken over writes lines that the thread which reads it next
    // holds; the serial part 3.0-5.3 -> 1.8-2.7 us), the CNN's 2 x 2 / 2 on 32
    // planes 24.5-28.5 -> 21.5-23.3 us (two pairs); forced AVX2 (the kernels'
    // profile, two alternated runs) 51-58 -> 45-54 and 27-28 -> 24 us. Planes
    // claimed one at a time from a shared counter lost that locality for every
    // plane (3 x 3 / 2: busy 31 -> 43-48 us a thread); the two tasks a thread
    // kept, the planes of started tasks taken over one at a time, level at best
    // (45-52 -> 42-55 us over two sets of runs).
    const size_t shares = min_planes == 1 && !(max_values && stacked) && planes <= UINT32_MAX
                              ? std::min<size_t>(general_width(), planes)
                              : 1;
    if (shares > 1) {
      StealingRanges ranges(planes, shares);
      general_for(shares, [&](size_t t) {
        planes_of([&](auto&& plane_of) {
          size_t first = 0, count = 0;
          while (ranges.next_run(t, planes, first, count)) {
            for (size_t p = first; p < first + count; ++p) plane_of(p);
          }
        });
      });
    } else {
      task_runtime::for_each_range(planes, min_planes, [&](size_t first, size_t end) {
        if (max_values && stacked) {
          planes_max(first, end);
          return;
        }
        planes_of([&](auto&& plane_of) {
          for (size_t p = first; p < end; ++p) plane_of(p);
        });
      });
    }
  }
  TARNEL_TRY(result.finish(kOp));
  if (!indices) return {};
  std::vector<uint8_t> bytes(index_list.size() * 8);
  if (!bytes.empty()) std::memcpy(bytes.data(), index_list.data(), bytes.size());
  return write_dense_bytes(outputs[1], bytes);
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> MaxPoolFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> shapes) const {
  return make_pool("MaxPool", node, shapes, PoolKind::Tag::Max);
}
Result<std::unique_ptr<tarnel_ep_api::Kernel>> AveragePoolFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> shapes) const {
  return make_pool("AveragePool", node, shapes, PoolKind::Tag::Average);
}
Result<std::unique_ptr<tarnel_ep_api::Kernel>> LpPoolFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> shapes) const {
  return make_pool("LpPool", node, shapes, PoolKind::Tag::Lp);
}

}  // namespace tarnel_ep_cpu::kernels::pooling
