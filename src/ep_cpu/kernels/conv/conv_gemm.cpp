#include "ep_cpu/kernels/conv/conv_gemm.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/conv/conv_planes.h"
#include "ep_cpu/kernels/matmul/gemm.h"
#include "ir/fault.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::conv {

namespace {

using Index = std::ptrdiff_t;

// One im2col row segment: columns [q, q + run) of output row oh, starting
// at output column ow, for kernel tap (kh, kw) of the plane. `put` receives
// (q, source or null for zeros, count) runs.
template <class Put>
void tap_row(const ConvProblem& p, const float* plane, size_t kh, size_t kw, size_t oh, size_t ow, size_t q,
             size_t run, Put&& put) {
  const Index ih = Index(oh * p.sH + kh * p.dH) - Index(p.pad_top);
  if (ih < 0 || ih >= Index(p.H)) {
    put(q, nullptr, run);
    return;
  }
  const float* src = plane + size_t(ih) * p.W;
  const Index iw0 = Index(ow * p.sW + kw * p.dW) - Index(p.pad_left);  // iw of the first column
  if (p.sW == 1) {
    // The columns whose iw lies inside the row form one run.
    const Index lo = std::clamp<Index>(-iw0, 0, Index(run));
    const Index hi = std::clamp<Index>(Index(p.W) - iw0, lo, Index(run));
    if (lo > 0) put(q, nullptr, size_t(lo));
    if (hi > lo) put(q + size_t(lo), src + (iw0 + lo), size_t(hi - lo));
    if (Index(run) > hi) put(q + size_t(hi), nullptr, run - size_t(hi));
    return;
  }
  for (size_t t = 0; t < run; ++t) {
    const Index iw = iw0 + Index(t * p.sW);
    if (iw >= 0 && iw < Index(p.W)) {
      put(q + t, src + iw, 1);
    } else {
      put(q + t, nullptr, 1);
    }
  }
}

// Rows kb .. kb + kc of the column matrix, columns [first, first + width),
// for the planes at x; `put(r, q, src, n)` stores each run.
template <class Put>
void column_rows(const ConvProblem& p, const float* x, size_t first, size_t width, size_t kb, size_t kc, Put&& put) {
  const size_t P = p.p();
  if (p.pointwise()) {
    for (size_t r = 0; r < kc; ++r) put(r, 0, x + (kb + r) * P + first, width);
    return;
  }
  size_t kw = kb % p.KW, kh = kb / p.KW % p.KH, c = kb / (p.KW * p.KH);
  for (size_t r = 0; r < kc; ++r) {
    const float* plane = x + c * p.H * p.W;
    size_t q = 0, oh = first / p.OW, ow = first % p.OW;
    while (q < width) {
      const size_t run = std::min(width - q, p.OW - ow);
      tap_row(p, plane, kh, kw, oh, ow, q, run, [&](size_t at, const float* src, size_t n) { put(r, at, src, n); });
      q += run, ++oh, ow = 0;
    }
    if (++kw == p.KW) {
      kw = 0;
      if (++kh == p.KH) kh = 0, ++c;
    }
  }
}

// Bias on every row, then Relu, over rows x [first, first + width) of y.
void epilogue(float* y, size_t rows, size_t ld, size_t first, size_t width, const float* bias, bool relu) {
  for (size_t r = 0; r < rows; ++r) {
    float* v = y + r * ld + first;
    if (bias != nullptr) {
      const float b = bias[r];
      for (size_t j = 0; j < width; ++j) v[j] = v[j] + b;
    }
    if (relu) {
      for (size_t j = 0; j < width; ++j) v[j] = v[j] > 0.0f ? v[j] : 0.0f;
    }
  }
}

void require(bool ok, const char* what) {
  if (!ok) tarnel_ir::fault(tarnel_ir::cat("conv_gemm: ", what, " shorter than the problem"));
}

tarnel_ep_api::Result<void> conv_portable(const ConvProblem& p, std::span<const float> x, std::span<const float> w,
                                          const float* bias, bool relu, std::span<float> y) {
  const size_t Cg = p.cg(), Mg = p.mg(), Kg = p.kg(), P = p.p();
  std::vector<float> col(p.pointwise() ? 0 : Kg * P);
  for (size_t n = 0; n < p.N; ++n)
    for (size_t g = 0; g < p.group; ++g) {
      const float* xb = x.data() + (n * p.C + g * Cg) * p.H * p.W;
      const float* b = xb;
      if (!p.pointwise()) {
        im2col(p, xb, Cg, col.data());
        b = col.data();
      }
      float* yb = y.data() + (n * p.M + g * Mg) * P;
      TARNEL_TRY(matmul::gemm_with_backend(CpuBackend::Generic, w.subspan(g * Mg * Kg, Mg * Kg), {b, Kg * P},
                                           {yb, Mg * P}, Mg, Kg, P));
      epilogue(yb, Mg, P, 0, P, bias ? bias + g * Mg : nullptr, relu);
    }
  return {};
}

}  // namespace

bool ConvProblem::pointwise() const {
  return KH == 1 && KW == 1 && sH == 1 && sW == 1 && dH == 1 && dW == 1 && pad_top == 0 && pad_left == 0 &&
         no_end_pads;
}

void im2col(const ConvProblem& p, const float* x, size_t channels, float* col) {
  const size_t P = p.p();
  const size_t rows = channels * p.KH * p.KW;
  if (rows == 0 || P == 0) return;
  column_rows(p, x, 0, P, 0, rows, [&](size_t r, size_t q, const float* src, size_t n) {
    float* dst = col + r * P + q;
    if (src == nullptr) {
      std::fill_n(dst, n, 0.0f);
    } else {
      std::copy_n(src, n, dst);
    }
  });
}

bool uses_packed_weights(const ConvProblem& p) { return !(p.cg() == 1 && p.mg() <= kDirectMaxMg) && p.kg() > 0; }

PackedWeights pack_weights(const ConvProblem& p, std::span<const float> w) {
  require(w.size() >= checked_mul(p.M, p.kg()), "w");
  return PackedWeights{pack_panels(p, w)};
}

tarnel_ep_api::Result<void> conv_gemm(const ConvProblem& p, std::span<const float> x, std::span<const float> w,
                                      std::span<const float> bias, bool relu, std::span<float> y, CpuBackend backend,
                                      const PackedWeights* packed) {
  const size_t P = p.p();
  require(y.size() >= checked_mul(checked_mul(p.N, p.M), P), "y");
  if (p.N == 0 || p.M == 0 || P == 0) return {};
  require(p.group > 0 && p.C % p.group == 0 && p.M % p.group == 0, "group");
  require(x.size() >= checked_mul(checked_mul(p.N, p.C), p.H * p.W), "x");
  require(w.size() >= checked_mul(p.M, p.kg()), "w");
  require(bias.empty() || bias.size() >= p.M, "bias");
  const float* b = bias.empty() ? nullptr : bias.data();
  if (p.kg() == 0) {
    // No input channels: every sum is empty.
    std::fill_n(y.data(), p.N * p.M * P, 0.0f);
    for (size_t n = 0; n < p.N; ++n) epilogue(y.data() + n * p.M * P, p.M, P, 0, P, b, relu);
    return {};
  }
  if (!uses_packed_weights(p)) {
    conv_planes(p, x, w, {}, b, relu, y, backend == CpuBackend::Generic ? ConvIsa::Scalar : best_conv_isa());
    return {};
  }
  if (backend == CpuBackend::Generic) return conv_portable(p, x, w, b, relu, y);
  if (packed != nullptr) {
    conv_planes(p, x, w, packed->values.span(), b, relu, y, best_conv_isa());
  } else {
    const PackedWeights made = pack_weights(p, w);
    conv_planes(p, x, w, made.values.span(), b, relu, y, best_conv_isa());
  }
  return {};
}

}  // namespace tarnel_ep_cpu::kernels::conv
