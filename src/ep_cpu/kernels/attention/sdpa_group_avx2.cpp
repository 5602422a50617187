// AVX2/FMA kernels of the head groups (see sdpa_group.h): per head the
// arithmetic of sdpa_avx2.cpp's dot_rows and accumulate_rows, on rows
// widened as they are loaded. Keys and values are taken in tiles that stay
// in the first-level cache while every head of the group reads them.
// The loops of a fixed count (heads, keys, registers) are unrolled by
// pragma: g++ -O2 leaves them rolled and keeps their arrays of vectors in
// memory, which made the kernels twice as slow.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ep_cpu/kernels/attention/sdpa_group_isa.h"

namespace tarnel_ep_cpu::kernels::sdpa::avx2 {

namespace {

struct F32 {
  using T = float;
  static __m256 load(const T* p) { return _mm256_loadu_ps(p); }
  static float one(const T* p) { return *p; }
};

struct F16 {
  using T = uint16_t;
  static __m256 load(const T* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
  static float one(const T* p) { return _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(*p))); }
};

struct BF16 {
  using T = uint16_t;
  static __m256 load(const T* p) {
    const __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(w, 16));
  }
  static float one(const T* p) {
    const uint32_t bits = static_cast<uint32_t>(*p) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
};

__m128 halves(__m256 x, __m256 y) {
  const __m256 s = _mm256_add_ps(y, x);
  return _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
}

// One head against four keys: dot_rows' eight accumulators and reduction.
template <class L>
void scores_4(const float* q, size_t d, const typename L::T* k0, float scale, float* scores) {
  const size_t whole = d / 16 * 16;
  const bool extra8 = d - whole >= 8;
  const size_t vec_end = whole + (extra8 ? 8 : 0);
  const typename L::T* k[4] = {k0, k0 + d, k0 + 2 * d, k0 + 3 * d};
  __m256 a[4], b[4];
#pragma GCC unroll 16
  for (int j = 0; j < 4; ++j) a[j] = b[j] = _mm256_setzero_ps();
  for (size_t i = 0; i < whole; i += 16) {
    const __m256 qa = _mm256_loadu_ps(q + i), qb = _mm256_loadu_ps(q + i + 8);
#pragma GCC unroll 16
    for (int j = 0; j < 4; ++j) {
      a[j] = _mm256_fmadd_ps(qa, L::load(k[j] + i), a[j]);
      b[j] = _mm256_fmadd_ps(qb, L::load(k[j] + i + 8), b[j]);
    }
  }
  if (extra8) {
    const __m256 qa = _mm256_loadu_ps(q + whole);
#pragma GCC unroll 16
    for (int j = 0; j < 4; ++j) a[j] = _mm256_fmadd_ps(qa, L::load(k[j] + whole), a[j]);
  }
  const __m128 h01 = _mm_hadd_ps(halves(a[0], b[0]), halves(a[1], b[1]));
  const __m128 h23 = _mm_hadd_ps(halves(a[2], b[2]), halves(a[3], b[3]));
  float sums[4];
  _mm_storeu_ps(sums, _mm_hadd_ps(h01, h23));
#pragma GCC unroll 16
  for (int j = 0; j < 4; ++j) {
    float s = sums[j];
    for (size_t i = vec_end; i < d; ++i) s = s + q[i] * L::one(k[j] + i);
    scores[j] = s * scale;
  }
}

// One head against one key: dot_avx2_fma's arithmetic.
template <class L>
float score_1(const float* q, size_t d, const typename L::T* key) {
  __m256 acc_a = _mm256_setzero_ps(), acc_b = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= d; i += 16) {
    acc_a = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), L::load(key + i), acc_a);
    acc_b = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 8), L::load(key + i + 8), acc_b);
  }
  if (i + 8 <= d) {
    acc_a = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), L::load(key + i), acc_a);
    i += 8;
  }
  const __m256 s8 = _mm256_add_ps(acc_b, acc_a);
  const __m128 t = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
  const __m128 h = _mm_hadd_ps(t, t);
  float s = _mm_cvtss_f32(_mm_hadd_ps(h, h));
  for (; i < d; ++i) s = s + q[i] * L::one(key + i);
  return s;
}

template <class L>
void group_scores(const float* q, size_t g, const void* keys_v, size_t d, size_t n, float scale, float* scores,
                  size_t ld) {
  const auto* keys = static_cast<const typename L::T*>(keys_v);
  const size_t row = d * sizeof(typename L::T);
  const size_t tile = row == 0 ? n : (row >= 4096 ? 4 : 16384 / row / 4 * 4);
  for (size_t t0 = 0; t0 < n; t0 += tile) {
    const size_t len = n - t0 < tile ? n - t0 : tile;
    for (size_t h = 0; h < g; ++h) {
      const float* qh = q + h * d;
      float* sh = scores + h * ld + t0;
      size_t t = 0;
      for (; t + 4 <= len; t += 4) scores_4<L>(qh, d, keys + (t0 + t) * d, scale, sh + t);
      for (; t < len; ++t) sh[t] = score_1<L>(qh, d, keys + (t0 + t) * d) * scale;
    }
  }
}

// B whole vectors (1 to 8) of one head's output in registers across keys.
template <class L, int B>
void accumulate_block(float* out, const typename L::T* values, size_t stride, const float* w, size_t n) {
  __m256 acc[B];
#pragma GCC unroll 16
  for (int j = 0; j < B; ++j) acc[j] = _mm256_loadu_ps(out + 8 * j);
  for (size_t t = 0; t < n; ++t) {
    if (w[t] == 0.0f) continue;
    const __m256 wv = _mm256_set1_ps(w[t]);
    const typename L::T* v = values + t * stride;
#pragma GCC unroll 16
    for (int j = 0; j < B; ++j) acc[j] = _mm256_fmadd_ps(wv, L::load(v + 8 * j), acc[j]);
  }
#pragma GCC unroll 16
  for (int j = 0; j < B; ++j) _mm256_storeu_ps(out + 8 * j, acc[j]);
}

template <class L>
using AccumulateFn = void (*)(float*, const typename L::T*, size_t, const float*, size_t);
template <class L>
constexpr AccumulateFn<L> kBlocks[9] = {nullptr,
                                        accumulate_block<L, 1>,
                                        accumulate_block<L, 2>,
                                        accumulate_block<L, 3>,
                                        accumulate_block<L, 4>,
                                        accumulate_block<L, 5>,
                                        accumulate_block<L, 6>,
                                        accumulate_block<L, 7>,
                                        accumulate_block<L, 8>};

// The same for two heads at once (B of 1 to 4 vectors each): a value row's
// vectors are loaded once for both, and each head still skips its own keys
// of weight 0.
template <class L, int B>
void accumulate_block2(float* out, size_t dv, const typename L::T* values, size_t stride, const float* w, size_t ld,
                       size_t n) {
  __m256 acc0[B], acc1[B];
#pragma GCC unroll 16
  for (int j = 0; j < B; ++j) {
    acc0[j] = _mm256_loadu_ps(out + 8 * j);
    acc1[j] = _mm256_loadu_ps(out + dv + 8 * j);
  }
  for (size_t t = 0; t < n; ++t) {
    const float w0 = w[t], w1 = w[ld + t];
    if (w0 == 0.0f && w1 == 0.0f) continue;
    const typename L::T* v = values + t * stride;
    __m256 vv[B];
#pragma GCC unroll 16
    for (int j = 0; j < B; ++j) vv[j] = L::load(v + 8 * j);
    if (w0 != 0.0f) {
      const __m256 wv = _mm256_set1_ps(w0);
#pragma GCC unroll 16
      for (int j = 0; j < B; ++j) acc0[j] = _mm256_fmadd_ps(wv, vv[j], acc0[j]);
    }
    if (w1 != 0.0f) {
      const __m256 wv = _mm256_set1_ps(w1);
#pragma GCC unroll 16
      for (int j = 0; j < B; ++j) acc1[j] = _mm256_fmadd_ps(wv, vv[j], acc1[j]);
    }
  }
#pragma GCC unroll 16
  for (int j = 0; j < B; ++j) {
    _mm256_storeu_ps(out + 8 * j, acc0[j]);
    _mm256_storeu_ps(out + dv + 8 * j, acc1[j]);
  }
}

template <class L>
using Accumulate2Fn = void (*)(float*, size_t, const typename L::T*, size_t, const float*, size_t, size_t);
template <class L>
constexpr Accumulate2Fn<L> kBlocks2[5] = {nullptr, accumulate_block2<L, 1>, accumulate_block2<L, 2>,
                                          accumulate_block2<L, 3>, accumulate_block2<L, 4>};

template <class L>
void group_accumulate(float* out, size_t g, const void* values_v, size_t dv, const float* w, size_t ld, size_t n) {
  const auto* values = static_cast<const typename L::T*>(values_v);
  const size_t vec = dv / 8 * 8;
  const size_t row = dv * sizeof(typename L::T);
  const size_t tile = row == 0 ? n : (row >= 16384 ? 1 : 16384 / row);
  for (size_t t0 = 0; t0 < n; t0 += tile) {
    const size_t len = n - t0 < tile ? n - t0 : tile;
    const typename L::T* vt = values + t0 * dv;
    for (size_t h = 0; h + 2 <= g; h += 2) {
      for (size_t c = 0; c < vec; c += 32) {
        const size_t blocks = (vec - c) / 8 < 4 ? (vec - c) / 8 : 4;
        kBlocks2<L>[blocks](out + h * dv + c, dv, vt + c, dv, w + h * ld + t0, ld, len);
      }
    }
    for (size_t h = 0; h < g; ++h) {
      float* y = out + h * dv;
      const float* wt = w + h * ld + t0;
      // The last head of an odd group, alone.
      if (g % 2 == 1 && h + 1 == g) {
        for (size_t c = 0; c < vec; c += 64) {
          const size_t blocks = (vec - c) / 8 < 8 ? (vec - c) / 8 : 8;
          kBlocks<L>[blocks](y + c, vt + c, dv, wt, len);
        }
      }
      if (vec == dv) continue;
      // The axpy tail: a separate multiply and add, four lanes then one by one.
      for (size_t t = 0; t < len; ++t) {
        if (wt[t] == 0.0f) continue;
        const typename L::T* x = vt + t * dv + vec;
        float* yt = y + vec;
        size_t c = 0;
        if (dv - vec >= 4) {
          const __m128 xv = _mm_setr_ps(L::one(x), L::one(x + 1), L::one(x + 2), L::one(x + 3));
          _mm_storeu_ps(yt, _mm_add_ps(_mm_loadu_ps(yt), _mm_mul_ps(_mm_set1_ps(wt[t]), xv)));
          c = 4;
        }
        for (; c < dv - vec; ++c) yt[c] = yt[c] + wt[t] * L::one(x + c);
      }
    }
  }
}

}  // namespace

#include "ep_cpu/kernels/attention/sdpa_group_entries.h"

}  // namespace tarnel_ep_cpu::kernels::sdpa::avx2
