// The single-row f32 product's loops, written once for both register widths.
// Each ISA unit (x86_sgemm_avx2.cpp, x86_sgemm_avx512.cpp) instantiates them
// with its own register type V, a struct of its own namespace, so every
// instantiation carries the ISA in its name and is compiled with that unit's
// flags only.
//
// V provides: type `Reg`, kLanes (8 or 16), zero(), set1(float),
// load(const float*), fma(a, b, c) = a b + c fused, store(float*, Reg).
//
// Include only from *_avx2.cpp / *_avx512.cpp files, after <immintrin.h>.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::m1_body {

// Columns [0, R kLanes) of one row block: R accumulators held in registers
// over the whole of K, one fused chain per column in k order, so every width
// gives the same sums. B value (k, j) of 16-column group g lies at
// b[k ldb + g rstride + j % 16]: rows of the matrix in place (ldb = N,
// rstride = 16). Rows in place are N floats apart, beyond what the hardware's
// stride prefetchers follow: rows 8 ahead are fetched by hand.
template <class V, size_t R>
[[gnu::always_inline]] inline void in_place_block(const float *a,
                                                  const float *b, float *out,
                                                  size_t K, size_t ldb) {
  constexpr size_t kAhead = 8;
  constexpr size_t kPerLine = 16 / V::kLanes;
  typename V::Reg acc[R];
  for (size_t r = 0; r < R; ++r)
    acc[r] = V::zero();
  for (size_t k = 0; k < K; ++k) {
    const float *br = b + k * ldb;
    if (k + kAhead < K) {
      for (size_t r = 0; r < R; r += kPerLine) {
        _mm_prefetch(
            reinterpret_cast<const char *>(br + kAhead * ldb + V::kLanes * r),
            _MM_HINT_T0);
      }
    }
    const auto v = V::set1(a[k]);
    for (size_t r = 0; r < R; ++r)
      acc[r] = V::fma(v, V::load(br + V::kLanes * r), acc[r]);
  }
  for (size_t r = 0; r < R; ++r)
    V::store(out + V::kLanes * r, acc[r]);
}

// Columns [0, width) of the single-row product out = a x b (b and out at the
// task's first column), in blocks of 8, 4, 2 and 1 registers; the columns
// past the last whole register (fewer than kLanes) are the caller's. Returns
// how many columns were written.
template <class V>
size_t in_place_columns(const float *a, const float *b, float *out, size_t K,
                        size_t N, size_t width) {
  constexpr size_t L = V::kLanes;
  size_t j = 0;
  for (; j + 8 * L <= width; j += 8 * L)
    in_place_block<V, 8>(a, b + j, out + j, K, N);
  if (j + 4 * L <= width) {
    in_place_block<V, 4>(a, b + j, out + j, K, N);
    j += 4 * L;
  }
  if (j + 2 * L <= width) {
    in_place_block<V, 2>(a, b + j, out + j, K, N);
    j += 2 * L;
  }
  if (j + L <= width) {
    in_place_block<V, 1>(a, b + j, out + j, K, N);
    j += L;
  }
  return j;
}

// Rows of each panel fetched ahead of the one multiplied (4 KiB). A core
// reads its share of a weight too large for its own caches from the shared
// cache, whose latency 2 KiB ahead did not cover once a block was two panels:
// 1 x 4096 by 4096 x 4096 on eight Zen 5 threads took 127-164 us against
// 134-204 us at 2 KiB, 2816 x 1024 29-31 against 27-40 (alternated pairs).
inline constexpr size_t kPanelAhead = 64;

// P whole panels from `b` (panel q at b + q K 16) into out[16 q ..]: one
// fused chain per column in k order from zero. Each k step is one chain step
// per register of every panel, so P panels keep P * 16 / kLanes chains in
// flight; two chains leave the core waiting on the latency of the fused
// multiply-add even when the weight comes from the second-level cache. The
// rows ahead are fetched by hand, and in the last rows of the block the
// fetches run on into the panels that follow (`next`, or none).
template <class V, size_t P>
[[gnu::always_inline]] inline void
panel_block(const float *a, const float *b, float *out, size_t K,
            const float *next, size_t next_count) {
  constexpr size_t kRegs = 16 / V::kLanes;
  const size_t panel = K * 16;
  typename V::Reg acc[P * kRegs];
#pragma GCC unroll 16
  for (size_t r = 0; r < P * kRegs; ++r)
    acc[r] = V::zero();
  auto step = [&](size_t k) {
    const auto v = V::set1(a[k]);
#pragma GCC unroll 16
    for (size_t q = 0; q < P; ++q) {
#pragma GCC unroll 4
      for (size_t h = 0; h < kRegs; ++h) {
        acc[q * kRegs + h] =
            V::fma(v, V::load(b + q * panel + 16 * k + V::kLanes * h),
                   acc[q * kRegs + h]);
      }
    }
  };
  const size_t split = K > kPanelAhead ? K - kPanelAhead : 0;
  size_t k = 0;
  for (; k < split; ++k) {
#pragma GCC unroll 16
    for (size_t q = 0; q < P; ++q) {
      _mm_prefetch(reinterpret_cast<const char *>(b + q * panel +
                                                  16 * (k + kPanelAhead)),
                   _MM_HINT_T0);
    }
    step(k);
  }
  for (; k < K; ++k) {
    const size_t into = k + kPanelAhead - K;
    if (into < K) {
      for (size_t q = 0; q < next_count; ++q) {
        _mm_prefetch(
            reinterpret_cast<const char *>(next + q * panel + 16 * into),
            _MM_HINT_T0);
      }
    }
    step(k);
  }
#pragma GCC unroll 16
  for (size_t r = 0; r < P * kRegs; ++r)
    V::store(out + V::kLanes * r, acc[r]);
}

// Panels [first, first + count) of the single-row product on B in the panel
// layout (x86_sgemm.h): c[16 p + j] for those panels p, four at a time, then
// two, then one. Backwards, the blocks go from the last panel down (two and
// one at the lowest), each block's rows still in k order: every panel's sums
// are the same, only the order of the panels changes.
template <class V>
void panels(const float *a, const float *panels, float *c, size_t K,
            size_t first, size_t count, bool backwards = false) {
  const size_t panel = K * 16;
  const size_t end = first + count;
  if (backwards) {
    size_t p = end;
    auto below = [&](size_t from) {
      return std::min<size_t>(from - first, 4);
    };
    for (; p >= first + 4; p -= 4)
      panel_block<V, 4>(a, panels + (p - 4) * panel, c + 16 * (p - 4), K,
                        panels + (p - 4 - below(p - 4)) * panel,
                        below(p - 4));
    if (p >= first + 2) {
      panel_block<V, 2>(a, panels + (p - 2) * panel, c + 16 * (p - 2), K,
                        panels + (p - 2 - below(p - 2)) * panel,
                        below(p - 2));
      p -= 2;
    }
    if (p > first)
      panel_block<V, 1>(a, panels + first * panel, c + 16 * first, K, nullptr,
                        0);
    return;
  }
  size_t p = first;
  auto ahead = [&](size_t from) {
    return std::min<size_t>(end - std::min(end, from), 4);
  };
  for (; p + 4 <= end; p += 4)
    panel_block<V, 4>(a, panels + p * panel, c + 16 * p, K,
                      panels + (p + 4) * panel, ahead(p + 4));
  if (p + 2 <= end) {
    panel_block<V, 2>(a, panels + p * panel, c + 16 * p, K,
                      panels + (p + 2) * panel, ahead(p + 2));
    p += 2;
  }
  if (p < end)
    panel_block<V, 1>(a, panels + p * panel, c + 16 * p, K, nullptr, 0);
}

} // namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::m1_body
