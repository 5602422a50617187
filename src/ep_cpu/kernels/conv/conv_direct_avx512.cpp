// The plane route on 16-lane registers: a tile keeps 8 rows by 3 registers of
// sums (24 of the 32 registers), so each tap costs three input loads and
// eight broadcasts for 24 fused multiply-adds. Compiled with AVX-512; entered
// only after the run-time feature test.
// g++ 12's AVX-512 headers start several intrinsics from an uninitialised
// "undefined" vector and warn about their own code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "ep_cpu/kernels/conv/conv_direct_isa.h"

namespace tarnel_ep_cpu::kernels::conv::avx512 {

namespace {

inline __mmask16 lanes(size_t cols, size_t from) {
  if (cols <= from) return 0;
  const size_t n = cols - from;
  return n >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << n) - 1);
}

inline __m512 finish(__m512 v, const float* bias, size_t r, bool relu, bool last) {
  if (!last) return v;
  if (bias != nullptr) v = _mm512_add_ps(v, _mm512_set1_ps(bias[r]));
  // max(v, +0) answers its second operand for a NaN and for -0.
  return relu ? _mm512_max_ps(v, _mm512_setzero_ps()) : v;
}

template <bool kFull>
void tile_body(const TileArgs& t) {
  const __mmask16 m0 = kFull ? __mmask16(0xFFFF) : lanes(t.cols, 0);
  const __mmask16 m1 = kFull ? __mmask16(0xFFFF) : lanes(t.cols, 16);
  const __mmask16 m2 = kFull ? __mmask16(0xFFFF) : lanes(t.cols, 32);
  __m512 acc[8][3];
#pragma GCC unroll 8
  for (size_t r = 0; r < 8; ++r) {
    if (t.first || r >= t.rows) {
      acc[r][0] = acc[r][1] = acc[r][2] = _mm512_setzero_ps();
    } else {
      const float* o = t.out + r * t.ldo;
      acc[r][0] = _mm512_maskz_loadu_ps(m0, o);
      acc[r][1] = _mm512_maskz_loadu_ps(m1, o + 16);
      acc[r][2] = _mm512_maskz_loadu_ps(m2, o + 32);
    }
  }
  const float* a = t.a;
  for (size_t k = 0; k < t.taps; ++k, a += 8) {
    const float* p = t.x + t.off[k];
    __m512 x0, x1, x2;
    if constexpr (kFull) {
      x0 = _mm512_loadu_ps(p);
      x1 = _mm512_loadu_ps(p + 16);
      x2 = _mm512_loadu_ps(p + 32);
    } else {
      x0 = _mm512_maskz_loadu_ps(m0, p);
      x1 = _mm512_maskz_loadu_ps(m1, p + 16);
      x2 = _mm512_maskz_loadu_ps(m2, p + 32);
    }
#pragma GCC unroll 8
    for (size_t r = 0; r < 8; ++r) {
      const __m512 w = _mm512_set1_ps(a[r]);
      acc[r][0] = _mm512_fmadd_ps(w, x0, acc[r][0]);
      acc[r][1] = _mm512_fmadd_ps(w, x1, acc[r][1]);
      acc[r][2] = _mm512_fmadd_ps(w, x2, acc[r][2]);
    }
  }
  for (size_t r = 0; r < t.rows && r < 8; ++r) {
    float* o = t.out + r * t.ldo;
    _mm512_mask_storeu_ps(o, m0, finish(acc[r][0], t.bias, r, t.relu, t.last));
    _mm512_mask_storeu_ps(o + 16, m1, finish(acc[r][1], t.bias, r, t.relu, t.last));
    _mm512_mask_storeu_ps(o + 32, m2, finish(acc[r][2], t.bias, r, t.relu, t.last));
  }
}

}  // namespace

void tile(const TileArgs& t) {
  if (t.cols >= kTileCols) {
    tile_body<true>(t);
  } else {
    tile_body<false>(t);
  }
}

void row(const RowArgs& r) {
  const __m512 bias = _mm512_set1_ps(r.bias), zero = _mm512_setzero_ps();
  auto done = [&](__m512 v) {
    v = _mm512_add_ps(v, bias);
    return r.relu ? _mm512_max_ps(v, zero) : v;
  };
  size_t j = 0;
  for (; j + 64 <= r.n; j += 64) {
    __m512 a0 = zero, a1 = zero, a2 = zero, a3 = zero;
    for (size_t t = 0; t < r.taps; ++t) {
      const __m512 w = _mm512_set1_ps(r.w[t]);
      const float* p = r.x + r.off[t] + j;
      a0 = _mm512_fmadd_ps(w, _mm512_loadu_ps(p), a0);
      a1 = _mm512_fmadd_ps(w, _mm512_loadu_ps(p + 16), a1);
      a2 = _mm512_fmadd_ps(w, _mm512_loadu_ps(p + 32), a2);
      a3 = _mm512_fmadd_ps(w, _mm512_loadu_ps(p + 48), a3);
    }
    _mm512_storeu_ps(r.out + j, done(a0));
    _mm512_storeu_ps(r.out + j + 16, done(a1));
    _mm512_storeu_ps(r.out + j + 32, done(a2));
    _mm512_storeu_ps(r.out + j + 48, done(a3));
  }
  for (; j < r.n; j += 16) {
    const __mmask16 m = lanes(r.n, j);
    __m512 a = zero;
    for (size_t t = 0; t < r.taps; ++t) {
      a = _mm512_fmadd_ps(_mm512_set1_ps(r.w[t]), _mm512_maskz_loadu_ps(m, r.x + r.off[t] + j), a);
    }
    _mm512_mask_storeu_ps(r.out + j, m, done(a));
  }
}

}  // namespace tarnel_ep_cpu::kernels::conv::avx512
