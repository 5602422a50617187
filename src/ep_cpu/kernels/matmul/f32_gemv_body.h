// The single-row product's loops over weight panels, written once for both
// register widths; each ISA unit (f32_gemv_avx2.cpp, f32_gemv_avx512.cpp)
// instantiates them with a register struct of its own namespace, so every
// copy is compiled with that unit's flags only.
//
// V provides: type `Reg`, kLanes (8 or 16), zero(), set1(float),
// load(const float*), fma(a, b, c) = a b + c fused, store(float*, Reg).
//
// Include only from the *_avx2.cpp / *_avx512.cpp files, after <immintrin.h>.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>

namespace tarnel_ep_cpu::kernels::matmul::f32_gemv::body {

// Rows of each panel fetched ahead of the one multiplied (2 KiB).
inline constexpr size_t kAhead = 32;

// P whole panels from `b` (panel q at b + q K 16) into out[16 q ..]: one
// fused chain per column in k order from zero. Each k step is one chain step
// per register of every panel, so P panels keep P * 16 / kLanes chains in
// flight; two chains leave the core waiting on the latency of the fused
// multiply-add even when the weight comes from the second-level cache. The
// rows ahead are fetched by hand, and in the last rows of the block the
// fetches run on into the panels that follow (`next`, or none).
template <class V, size_t P>
[[gnu::always_inline]] inline void block(const float* a, const float* b, float* out, size_t K, const float* next,
                                         size_t next_count) {
  constexpr size_t kRegs = 16 / V::kLanes;
  const size_t panel = K * 16;
  typename V::Reg acc[P * kRegs];
#pragma GCC unroll 16
  for (size_t r = 0; r < P * kRegs; ++r) acc[r] = V::zero();
  auto step = [&](size_t k) {
    const auto v = V::set1(a[k]);
#pragma GCC unroll 16
    for (size_t q = 0; q < P; ++q) {
#pragma GCC unroll 4
      for (size_t h = 0; h < kRegs; ++h) {
        acc[q * kRegs + h] = V::fma(v, V::load(b + q * panel + 16 * k + V::kLanes * h), acc[q * kRegs + h]);
      }
    }
  };
  const size_t split = K > kAhead ? K - kAhead : 0;
  size_t k = 0;
  for (; k < split; ++k) {
#pragma GCC unroll 16
    for (size_t q = 0; q < P; ++q) {
      _mm_prefetch(reinterpret_cast<const char*>(b + q * panel + 16 * (k + kAhead)), _MM_HINT_T0);
    }
    step(k);
  }
  for (; k < K; ++k) {
    const size_t into = k + kAhead - K;
    if (into < K) {
      for (size_t q = 0; q < next_count; ++q) {
        _mm_prefetch(reinterpret_cast<const char*>(next + q * panel + 16 * into), _MM_HINT_T0);
      }
    }
    step(k);
  }
#pragma GCC unroll 16
  for (size_t r = 0; r < P * kRegs; ++r) V::store(out + V::kLanes * r, acc[r]);
}

// Panels [first, first + count) of the panel layout: c[16 p + j] for those
// panels p, four at a time, then two, then one.
template <class V>
void panels(const float* a, const float* panels, float* c, size_t K, size_t first, size_t count) {
  const size_t panel = K * 16;
  const size_t end = first + count;
  size_t p = first;
  auto ahead = [&](size_t from) { return std::min<size_t>(end - std::min(end, from), 4); };
  for (; p + 4 <= end; p += 4) block<V, 4>(a, panels + p * panel, c + 16 * p, K, panels + (p + 4) * panel, ahead(p + 4));
  if (p + 2 <= end) {
    block<V, 2>(a, panels + p * panel, c + 16 * p, K, panels + (p + 2) * panel, ahead(p + 2));
    p += 2;
  }
  if (p < end) block<V, 1>(a, panels + p * panel, c + 16 * p, K, nullptr, 0);
}

}  // namespace tarnel_ep_cpu::kernels::matmul::f32_gemv::body
