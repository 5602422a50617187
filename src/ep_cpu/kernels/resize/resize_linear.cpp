// Linear Resize of the last two axes, separable: each output row the blend of
// two horizontally interpolated input rows, each such row computed once per
// task and kept while consecutive output rows read it. Values, weights and
// sums are f32, products and sums rounded one by one in the vector bodies as
// here.
#include <algorithm>
#include <limits>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/resize/resize.h"
#include "ep_cpu/kernels/resize/resize_linear_isa.h"
#include "ep_cpu/scheduling/loops/parallel.h"

namespace tarnel_ep_cpu::kernels::resize {

namespace {

// Output elements from which a block of rows is a task of its own.
constexpr uint64_t kBlockElements = 16384;

enum class Isa : uint8_t { Scalar, Avx2, Avx512 };

Isa best_isa() {
  static const Isa isa = has_isa(IsaTier::Avx512) ? Isa::Avx512 : has_isa(IsaTier::Avx2) ? Isa::Avx2 : Isa::Scalar;
  return isa;
}

void row_of(const float* row, const LinearAxis& cols, float* out, Isa isa) {
  const LinearRow t{cols.lo.data(), cols.hi.data(), cols.lo_w.data(), cols.hi_w.data()};
  const size_t n = cols.lo.size();
  size_t j = isa == Isa::Avx512 ? avx512::linear_row(row, t, n, out)
             : isa == Isa::Avx2 ? avx2::linear_row(row, t, n, out)
                                : 0;
  // A single tap is its value, not a sum with a zero weight: an infinity
  // beside it must not make it NaN.
  for (; j < n; ++j) {
    const float a = row[t.lo[j]];
    out[j] = t.hi_w[j] == 0.0f ? a : t.lo_w[j] * a + t.hi_w[j] * row[t.hi[j]];
  }
}

void blend(const float* a, const float* b, float wa, float wb, size_t n, float* out, Isa isa) {
  size_t j = isa == Isa::Avx512 ? avx512::linear_blend(a, b, wa, wb, n, out)
             : isa == Isa::Avx2 ? avx2::linear_blend(a, b, wa, wb, n, out)
                                : 0;
  for (; j < n; ++j) out[j] = wa * a[j] + wb * b[j];
}

}  // namespace

std::optional<LinearAxis> linear_axis(std::span<const std::vector<AxisSample>> taps) {
  LinearAxis t;
  t.lo.reserve(taps.size());
  t.hi.reserve(taps.size());
  t.lo_w.reserve(taps.size());
  t.hi_w.reserve(taps.size());
  for (const std::vector<AxisSample>& s : taps) {
    if (s.empty() || s.size() > 2) return std::nullopt;
    for (const AxisSample& a : s) {
      if (a.index > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    }
    const bool single = s.size() == 1;
    t.lo.push_back(static_cast<int32_t>(s[0].index));
    t.hi.push_back(static_cast<int32_t>(s[single ? 0 : 1].index));
    t.lo_w.push_back(static_cast<float>(s[0].weight));
    t.hi_w.push_back(single ? 0.0f : static_cast<float>(s[1].weight));
  }
  return t;
}

void linear_planes(const float* src, std::span<const uint64_t> bases, uint64_t row_stride, const LinearAxis& rows,
                   const LinearAxis& cols, float* out, bool simd) {
  const Isa isa = simd ? best_isa() : Isa::Scalar;
  const uint64_t out_h = rows.lo.size(), out_w = cols.lo.size();
  if (out_h == 0 || out_w == 0) return;
  const uint64_t block = std::max<uint64_t>(1, kBlockElements / out_w);
  const uint64_t blocks = (out_h + block - 1) / block;
  task_runtime::for_each_range(bases.size() * blocks, 1, [&](size_t first, size_t end) {
    // Two interpolated input rows and which input rows they are (-1: none).
    std::vector<float> kept(2 * out_w);
    int64_t held[2] = {-1, -1};
    const auto horizontal = [&](int32_t r) -> const float* {
      for (int k = 0; k < 2; ++k) {
        if (held[k] == r) return kept.data() + k * out_w;
      }
      return nullptr;
    };
    for (size_t u = first; u < end; ++u) {
      const uint64_t p = u / blocks, from = (u % blocks) * block, to = std::min(out_h, from + block);
      const float* plane = src + bases[p];
      held[0] = held[1] = -1;
      float* dst = out + p * out_h * out_w + from * out_w;
      for (uint64_t oh = from; oh < to; ++oh, dst += out_w) {
        const int32_t lo = rows.lo[oh], hi = rows.hi[oh];
        if (rows.hi_w[oh] == 0.0f) {
          if (const float* h = horizontal(lo)) {
            std::copy_n(h, out_w, dst);
          } else {
            row_of(plane + static_cast<uint64_t>(lo) * row_stride, cols, dst, isa);
          }
          continue;
        }
        // Fill the slot that holds neither row this output row needs.
        const auto fill = [&](int32_t r, const float* keep) {
          const int k = keep == kept.data() ? 1 : 0;
          float* h = kept.data() + k * out_w;
          row_of(plane + static_cast<uint64_t>(r) * row_stride, cols, h, isa);
          held[k] = r;
          return static_cast<const float*>(h);
        };
        const float* a = horizontal(lo);
        if (a == nullptr) a = fill(lo, horizontal(hi));
        const float* b = horizontal(hi);
        if (b == nullptr) b = fill(hi, a);
        blend(a, b, rows.lo_w[oh], rows.hi_w[oh], out_w, dst, isa);
      }
    }
  });
}

}  // namespace tarnel_ep_cpu::kernels::resize
