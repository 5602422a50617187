#include "ep_cpu/kernels/conv/conv_gemm.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/conv/conv_depthwise.h"
#include "ep_cpu/kernels/conv/conv_few_channels.h"
#include "ep_cpu/kernels/conv/conv_planes.h"
#include "ep_cpu/kernels/conv/conv_pointwise.h"
#include "ep_cpu/kernels/matmul/gemm.h"
#include "ep_cpu/kernels/matmul/x86_sgemm.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_column_task.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/fault.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::conv {

namespace sg = matmul::x86_sgemm;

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

// Bias on every row, then the clamp, over rows x [first, first + width) of y.
void epilogue(float* y, size_t rows, size_t ld, size_t first, size_t width, const float* bias, Clamp relu) {
  for (size_t r = 0; r < rows; ++r) {
    float* v = y + r * ld + first;
    if (bias != nullptr) {
      const float b = bias[r];
      for (size_t j = 0; j < width; ++j) v[j] = v[j] + b;
    }
    if (relu == Clamp::Activation) {
      for (size_t j = 0; j < width; ++j) v[j] = v[j] > 0.0f ? v[j] : 0.0f;
    } else if (relu == Clamp::ReluNode) {
      for (size_t j = 0; j < width; ++j) v[j] = v[j] < 0.0f ? 0.0f : v[j];
    }
  }
}

void require(bool ok, const char* what) {
  if (!ok) tarnel_ir::fault(tarnel_ir::cat("conv_gemm: ", what, " shorter than the problem"));
}

tarnel_ep_api::Result<void> conv_portable(const ConvProblem& p, std::span<const float> x, std::span<const float> w,
                                          const float* bias, Clamp relu, std::span<float> y) {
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

// Strip rows 0 .. kc - 1 (column matrix rows kb ..) of the 16-column strips
// of columns [first, first + width), for the planes at x. A strip whose
// columns lie in one output row reads each row as one run of the input
// (16 values at once when they all lie inside it); one that wraps to the next
// output row gathers slot by slot.
void pack_strips(const ConvProblem& p, const float* x, float* buf, size_t first, size_t width, size_t kb, size_t kc) {
  constexpr size_t S = sg::kStripCols;
  const size_t P = p.p();
  const bool pointwise = p.pointwise();
  for (size_t s = 0; s * S < width; ++s) {
    float* strip = buf + s * sg::kStripStride;
    const size_t q0 = first + s * S, cnt = std::min(S, width - s * S);
    if (pointwise) {
      for (size_t r = 0; r < kc; ++r) {
        const float* src = x + (kb + r) * P + q0;
        float* dst = strip + r * S;
        if (cnt == S) {
          std::memcpy(dst, src, S * sizeof(float));
        } else {
          std::copy_n(src, cnt, dst);
          std::fill(dst + cnt, dst + S, 0.0f);
        }
      }
      continue;
    }
    const size_t oh0 = q0 / p.OW, ow0 = q0 % p.OW;
    const bool one_row = ow0 + cnt <= p.OW;
    Index ihb[S], iwb[S];
    for (size_t j = 0, oh = oh0, ow = ow0; j < cnt; ++j) {
      ihb[j] = Index(oh * p.sH) - Index(p.pad_top);
      iwb[j] = Index(ow * p.sW) - Index(p.pad_left);
      if (++ow == p.OW) ow = 0, ++oh;
    }
    size_t kw = kb % p.KW, kh = kb / p.KW % p.KH, c = kb / (p.KW * p.KH);
    for (size_t r = 0; r < kc; ++r) {
      float* dst = strip + r * S;
      const float* plane = x + c * p.H * p.W;
      const Index dh = Index(kh * p.dH), dw = Index(kw * p.dW);
      if (one_row) {
        const Index ih = ihb[0] + dh, iw0 = iwb[0] + dw;
        if (ih < 0 || ih >= Index(p.H)) {
          std::memset(dst, 0, S * sizeof(float));
        } else if (p.sW == 1 && iw0 >= 0 && iw0 + Index(cnt) <= Index(p.W)) {
          const float* src = plane + size_t(ih) * p.W + size_t(iw0);
          if (cnt == S) {
            std::memcpy(dst, src, S * sizeof(float));
          } else {
            std::copy_n(src, cnt, dst);
            std::fill(dst + cnt, dst + S, 0.0f);
          }
        } else if (iw0 >= 0 && iw0 + Index((cnt - 1) * p.sW) < Index(p.W)) {
          const float* src = plane + size_t(ih) * p.W + size_t(iw0);
          for (size_t j = 0; j < cnt; ++j) dst[j] = src[j * p.sW];
          std::fill(dst + cnt, dst + S, 0.0f);
        } else {
          const float* row = plane + size_t(ih) * p.W;
          for (size_t j = 0; j < S; ++j) {
            const Index iw = iw0 + Index(j * p.sW);
            dst[j] = j < cnt && iw >= 0 && iw < Index(p.W) ? row[iw] : 0.0f;
          }
        }
      } else {
        for (size_t j = 0; j < S; ++j) {
          const Index ih = ihb[j] + dh, iw = iwb[j] + dw;
          const bool in = j < cnt && ih >= 0 && ih < Index(p.H) && iw >= 0 && iw < Index(p.W);
          dst[j] = in ? plane[size_t(ih) * p.W + size_t(iw)] : 0.0f;
        }
      }
      if (++kw == p.KW) {
        kw = 0;
        if (++kh == p.KH) kh = 0, ++c;
      }
    }
  }
}

void conv_simd(const ConvProblem& p, std::span<const float> x, const PackedWeights& packed, const float* bias,
               Clamp relu, std::span<float> y) {
  const size_t Cg = p.cg(), Mg = p.mg(), Kg = p.kg(), P = p.p(), G = p.group;
  const size_t panels = ceil_div(Mg, sg::kPanelRows);

  // Column tasks of every image and group; when they are too few to occupy
  // the pool, the panels of the weights are split as well (each row block
  // then builds its own strips).
  const size_t T = general_width();
  const size_t cw = sg::column_task_width(P, T);
  const size_t cblocks = ceil_div(P, cw);
  const size_t base = p.N * G * cblocks;
  size_t per_block = panels;
  if (base < 4 * T && panels > 1) {
    per_block = ceil_div(panels, std::min(panels, ceil_div(4 * T, base)));
    if (per_block > 1 && per_block % 2 != 0) ++per_block;  // the wide kernels take panels in pairs
  }
  const size_t rblocks = ceil_div(panels, per_block);
  const uint64_t work = work_of(p.N * p.M, Kg, P);

  // With the weights split over row blocks, every row block of a column
  // block would build the same strips: they are built once beforehand, in
  // parallel, and each task copies its own.
  const size_t kblocks = ceil_div(Kg, sg::kKBlock), strips = ceil_div(P, sg::kStripCols);
  AlignedBuffer<float> shared;
  if (rblocks > 1) {
    shared = AlignedBuffer<float>(checked_mul(checked_mul(p.N * G, kblocks * strips), sg::kStripLen),
                                  AlignedBuffer<float>::Init::Uninit);
    general_for_work(p.N * G * kblocks * strips, work, [&](size_t t) {
      const size_t s = t % strips, kbi = t / strips % kblocks, ng = t / (strips * kblocks);
      const size_t n = ng / G, g = ng % G, kb = kbi * sg::kKBlock;
      const size_t first = s * sg::kStripCols;
      pack_strips(p, x.data() + (n * p.C + g * Cg) * p.H * p.W, shared.data() + t * sg::kStripLen, first,
                  std::min(sg::kStripCols, P - first), kb, std::min(sg::kKBlock, Kg - kb));
    });
  }

  general_for_work(base * rblocks, work, [&](size_t t) {
    const size_t rb = t % rblocks;
    t /= rblocks;
    const size_t cb = t % cblocks;
    t /= cblocks;
    const size_t g = t % G, n = t / G;
    const size_t first = cb * cw, width = std::min(cw, P - first);
    const size_t row0 = rb * per_block * sg::kPanelRows;
    const size_t rows = std::min(per_block * sg::kPanelRows, Mg - row0);
    const float* xb = x.data() + (n * p.C + g * Cg) * p.H * p.W;
    float* yb = y.data() + (n * p.M + g * Mg + row0) * P;
    const auto weights = packed.values.span().subspan(g * packed.group_len + row0 * Kg,
                                                      ceil_div(rows, sg::kPanelRows) * sg::kPanelRows * Kg);
    auto pack = [&](float* buf, size_t f, size_t wd, size_t kb, size_t kc) {
      if (rblocks == 1) {
        pack_strips(p, xb, buf, f, wd, kb, kc);
        return;
      }
      const float* from = shared.data() + ((n * G + g) * kblocks + kb / sg::kKBlock) * strips * sg::kStripLen;
      for (size_t s = 0; s * sg::kStripCols < wd; ++s) {
        std::memcpy(buf + s * sg::kStripStride, from + (f / sg::kStripCols + s) * sg::kStripLen,
                    kc * sg::kStripCols * sizeof(float));
      }
    };
    sg::column_task(weights, yb, rows, Kg, P, first, width, pack);
    epilogue(yb, rows, P, first, width, bias ? bias + g * Mg + row0 : nullptr, relu);
  });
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

PackedWeights pack_columns(const ConvProblem& p, std::span<const float> w) {
  const size_t Mg = p.mg(), Kg = p.kg();
  require(w.size() >= checked_mul(p.M, Kg), "w");
  PackedWeights packed;
  packed.group_len = sg::packed_a_len(Mg, Kg);
  packed.rows = sg::kPanelRows;
  packed.values = AlignedBuffer<float>(checked_mul(p.group, packed.group_len), AlignedBuffer<float>::Init::Uninit);
  // Panels of 2 x 6 rows per task: pack_a writes rows below Mg only, so the
  // last panel of each group is cleared first.
  const size_t panels = ceil_div(Mg, sg::kPanelRows), chunks = ceil_div(panels, 2);
  general_for_if(p.M * Kg >= (size_t{1} << 18), p.group * chunks, [&](size_t t) {
    const size_t g = t / chunks, r0 = t % chunks * 2 * sg::kPanelRows, rows = std::min(2 * sg::kPanelRows, Mg - r0);
    float* dst = packed.values.data() + g * packed.group_len + r0 * Kg;
    const size_t len = ceil_div(rows, sg::kPanelRows) * sg::kPanelRows * Kg;
    if (rows % sg::kPanelRows != 0) std::fill_n(dst + (rows / sg::kPanelRows) * sg::kPanelRows * Kg, sg::kPanelRows * Kg, 0.0f);
    sg::pack_a(w.subspan((g * Mg + r0) * Kg, rows * Kg), {dst, len}, rows, Kg);
  });
  return packed;
}


// Share of the positions a plane tile computes that are outputs, below which
// the column route runs instead: small planes waste most of a tile on the
// phase grid's columns past OW and on the last tile's tail (a 7 x 7 output
// with pads of 1 computes 96 positions for 49 outputs). Lane runs waste
// none.
constexpr double kMinTileUse = 0.7;

bool planes_route(const ConvProblem& p) {
  return lane_route(p, best_conv_isa()) || tile_use(p, best_conv_isa()) >= kMinTileUse;
}

// Channels of a panel the plane routes read for `p`: the 1 x 1 route's and
// the tiles' 8, the lane runs' 32.
size_t panel_rows(const ConvProblem& p) {
  return pointwise_route(p) || !lane_route(p, best_conv_isa()) ? kConvPanelRows : kLaneBlock;
}

// Whether the plane route's panels for `p` hold a paired lane block.
bool packs_paired(const ConvProblem& p) { return !pointwise_route(p) && paired_lanes(p, best_conv_isa()); }

// Whether the routes `packed` sends `p` to read it in the form it holds.
bool reads_as_packed(const PackedWeights& packed, const ConvProblem& p) {
  if (packed.few_channels) return packed.rows == few_channels_block(p);
  if (packed.planes) return packed.rows == panel_rows(p) && packed.paired == packs_paired(p);
  return true;
}

namespace {

PackedWeights pack_for_route(const ConvProblem& p, std::span<const float> w) {
  if (few_channels_route(p)) return PackedWeights{pack_few_channels(p, w), 0, false, true, few_channels_block(p)};
  // The 1 x 1 route reads panels of 8 rows, also where the plane route would
  // run lanes of 32 channels.
  if (planes_route(p)) {
    const bool pointwise = pointwise_route(p);
    PackedWeights packed{pointwise ? pack_pointwise(p, w) : pack_panels(p, w, best_conv_isa()), 0, true, false,
                         panel_rows(p), packs_paired(p)};
    packed.pointwise = pointwise;
    return packed;
  }
  return pack_columns(p, w);
}

}  // namespace

PackedWeights pack_weights(const ConvProblem& p, std::span<const float> w) {
  require(w.size() >= checked_mul(p.M, p.kg()), "w");
  PackedWeights packed = pack_for_route(p, w);
  packed.packed_for = p;
  return packed;
}

namespace {

// conv_gemm but for a residual: whether the route added it.
tarnel_ep_api::Result<bool> run_route(const ConvProblem& p, std::span<const float> x, std::span<const float> w,
                                      std::span<const float> bias, Clamp relu, std::span<float> y, CpuBackend backend,
                                      const PackedWeights* packed, Residual residual) {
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
    if (backend != CpuBackend::Generic && depthwise_route(p)) {
      depthwise_rows(p, x, w, b, relu, y);
      return {};
    }
    conv_planes(p, x, w, {}, b, relu, y, backend == CpuBackend::Generic ? ConvIsa::Scalar : best_conv_isa());
    return {};
  }
  if (backend == CpuBackend::Generic) {
    TARNEL_TRY(conv_portable(p, x, w, b, relu, y));
    return false;
  }
  PackedWeights made;
  if (packed == nullptr || (packed->packed_for != p && !reads_as_packed(*packed, p))) {
    made = pack_weights(p, w);
    packed = &made;
  }
  if (packed->few_channels) {
    conv_few_channels(p, x, packed->values.span(), b, relu, y);
  } else if (packed->planes && (packed->packed_for == p ? packed->pointwise : pointwise_route(p))) {
    conv_pointwise(p, x, packed->values.span(), b, relu, y, best_conv_isa(), residual);
    return true;
  } else if (packed->planes) {
    conv_planes(p, x, w, packed->values.span(), b, relu, y, best_conv_isa());
  } else {
    conv_simd(p, x, *packed, b, relu, y);
  }
  return {};
}

}  // namespace

tarnel_ep_api::Result<void> conv_gemm(const ConvProblem& p, std::span<const float> x, std::span<const float> w,
                                      std::span<const float> bias, Clamp relu, std::span<float> y, CpuBackend backend,
                                      const PackedWeights* packed, Residual residual) {
  const bool added = TARNEL_TRY(run_route(p, x, w, bias, relu, y, backend, packed, residual));
  if (residual.values != nullptr && !added) add_residual(y.first(p.N * p.M * p.p()), residual);
  return {};
}

void add_residual(std::span<float> y, Residual r) {
  if (r.first) {
    for (size_t i = 0; i < y.size(); ++i) y[i] = r.values[i] + y[i];
  } else {
    for (size_t i = 0; i < y.size(); ++i) y[i] = y[i] + r.values[i];
  }
}

}  // namespace tarnel_ep_cpu::kernels::conv
