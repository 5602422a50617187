// AVX-512 kernels of the head groups (see sdpa_group.h). The scores keep the
// AVX2 dot's bits as sdpa_avx512.cpp's dot_rows does (one 16-lane
// accumulator holds the two 8-lane ones side by side); up to four heads take
// their products from the same four key rows in registers. The value sums
// hold up to four heads' output columns in registers across a tile of keys,
// each value row loaded once for all of them, and round as the AVX2 axpy
// does: whole blocks of 8 by fused multiply-add, the rest separately.
// The loops of a fixed count (heads, keys, registers) are unrolled by
// pragma: g++ -O2 leaves them rolled and keeps their arrays of vectors in
// memory, which made the kernels twice as slow.
// g++ 12's AVX-512 headers start several intrinsics from an uninitialised
// "undefined" vector and warn about their own code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ep_cpu/kernels/attention/sdpa_group_isa.h"

namespace tarnel_ep_cpu::kernels::sdpa::avx512 {

namespace {

constexpr __mmask16 kLow8 = 0x00FF;

struct F32 {
  using T = float;
  static __m512 load(const T* p) { return _mm512_loadu_ps(p); }
  static __m512 load8(const T* p) { return _mm512_maskz_loadu_ps(kLow8, p); }
  static float one(const T* p) { return *p; }
};

struct F16 {
  using T = uint16_t;
  static __m512 load(const T* p) { return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))); }
  static __m512 load8(const T* p) { return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(kLow8, p)); }
  static float one(const T* p) { return _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(*p))); }
};

struct BF16 {
  using T = uint16_t;
  static __m512 widen(__m256i h) { return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16)); }
  static __m512 load(const T* p) { return widen(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))); }
  static __m512 load8(const T* p) { return widen(_mm256_maskz_loadu_epi16(kLow8, p)); }
  static float one(const T* p) {
    const uint32_t bits = static_cast<uint32_t>(*p) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
};

// (l0 + l1) + (l2 + l3) of (high half + low half) of the accumulator.
__m128 halves(__m512 acc) {
  const __m256 s = _mm256_add_ps(_mm512_extractf32x8_ps(acc, 1), _mm512_castps512_ps256(acc));
  return _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
}

// Scores of H heads against four keys: 4H accumulators, each key vector
// loaded once for all heads.
template <class L, int H>
void scores_4(const float* q, size_t d, const typename L::T* k0, float scale, float* scores, size_t ld) {
  const size_t whole = d / 16 * 16;
  const bool extra8 = d - whole >= 8;
  const size_t vec_end = whole + (extra8 ? 8 : 0);
  const typename L::T* k[4] = {k0, k0 + d, k0 + 2 * d, k0 + 3 * d};
  __m512 acc[H][4];
#pragma GCC unroll 16
  for (int h = 0; h < H; ++h)
#pragma GCC unroll 16
    for (int j = 0; j < 4; ++j) acc[h][j] = _mm512_setzero_ps();
  for (size_t c = 0; c < whole; c += 16) {
    __m512 kv[4];
#pragma GCC unroll 16
    for (int j = 0; j < 4; ++j) kv[j] = L::load(k[j] + c);
#pragma GCC unroll 16
    for (int h = 0; h < H; ++h) {
      const __m512 qv = _mm512_loadu_ps(q + h * d + c);
#pragma GCC unroll 16
      for (int j = 0; j < 4; ++j) acc[h][j] = _mm512_fmadd_ps(qv, kv[j], acc[h][j]);
    }
  }
  if (extra8) {
    __m512 kv[4];
#pragma GCC unroll 16
    for (int j = 0; j < 4; ++j) kv[j] = L::load8(k[j] + whole);
#pragma GCC unroll 16
    for (int h = 0; h < H; ++h) {
      const __m512 qv = _mm512_maskz_loadu_ps(kLow8, q + h * d + whole);
#pragma GCC unroll 16
      for (int j = 0; j < 4; ++j) acc[h][j] = _mm512_mask3_fmadd_ps(qv, kv[j], acc[h][j], kLow8);
    }
  }
#pragma GCC unroll 16
  for (int h = 0; h < H; ++h) {
    const __m128 h01 = _mm_hadd_ps(halves(acc[h][0]), halves(acc[h][1]));
    const __m128 h23 = _mm_hadd_ps(halves(acc[h][2]), halves(acc[h][3]));
    float sums[4];
    _mm_storeu_ps(sums, _mm_hadd_ps(h01, h23));
    const float* qh = q + h * d;
#pragma GCC unroll 16
    for (int j = 0; j < 4; ++j) {
      float s = sums[j];
      for (size_t i = vec_end; i < d; ++i) s = s + qh[i] * L::one(k[j] + i);
      scores[h * ld + j] = s * scale;
    }
  }
}

// Scores of H heads against one key.
template <class L, int H>
void scores_1(const float* q, size_t d, const typename L::T* key, float scale, float* scores, size_t ld) {
  const size_t whole = d / 16 * 16;
  const bool extra8 = d - whole >= 8;
  const size_t vec_end = whole + (extra8 ? 8 : 0);
  __m512 acc[H];
#pragma GCC unroll 16
  for (int h = 0; h < H; ++h) acc[h] = _mm512_setzero_ps();
  for (size_t c = 0; c < whole; c += 16) {
    const __m512 kv = L::load(key + c);
#pragma GCC unroll 16
    for (int h = 0; h < H; ++h) acc[h] = _mm512_fmadd_ps(_mm512_loadu_ps(q + h * d + c), kv, acc[h]);
  }
  if (extra8) {
    const __m512 kv = L::load8(key + whole);
#pragma GCC unroll 16
    for (int h = 0; h < H; ++h) {
      acc[h] = _mm512_mask3_fmadd_ps(_mm512_maskz_loadu_ps(kLow8, q + h * d + whole), kv, acc[h], kLow8);
    }
  }
#pragma GCC unroll 16
  for (int h = 0; h < H; ++h) {
    const __m128 x = _mm_hadd_ps(halves(acc[h]), _mm_setzero_ps());
    float s = _mm_cvtss_f32(_mm_hadd_ps(x, x));
    const float* qh = q + h * d;
    for (size_t i = vec_end; i < d; ++i) s = s + qh[i] * L::one(key + i);
    scores[h * ld] = s * scale;
  }
}

template <class L, int H>
void scores_heads(const float* q, size_t d, const typename L::T* keys, size_t n, float scale, float* scores,
                  size_t ld) {
  size_t t = 0;
  for (; t + 4 <= n; t += 4) scores_4<L, H>(q, d, keys + t * d, scale, scores + t, ld);
  for (; t < n; ++t) scores_1<L, H>(q, d, keys + t * d, scale, scores + t, ld);
}

template <class L>
void group_scores(const float* q, size_t g, const void* keys_v, size_t d, size_t n, float scale, float* scores,
                  size_t ld) {
  const auto* keys = static_cast<const typename L::T*>(keys_v);
  // Keys in tiles that stay in the first-level cache while every block of
  // heads reads them.
  const size_t tile = g <= 4 ? n : (d == 0 ? n : 8192 / (d * sizeof(typename L::T)) / 4 * 4 + 4);
  for (size_t t0 = 0; t0 < n; t0 += tile) {
    const size_t len = n - t0 < tile ? n - t0 : tile;
    const typename L::T* kt = keys + t0 * d;
    size_t h = 0;
    for (; h + 4 <= g; h += 4) scores_heads<L, 4>(q + h * d, d, kt, len, scale, scores + h * ld + t0, ld);
    switch (g - h) {
      case 3:
        scores_heads<L, 3>(q + h * d, d, kt, len, scale, scores + h * ld + t0, ld);
        break;
      case 2:
        scores_heads<L, 2>(q + h * d, d, kt, len, scale, scores + h * ld + t0, ld);
        break;
      case 1:
        scores_heads<L, 1>(q + h * d, d, kt, len, scale, scores + h * ld + t0, ld);
        break;
      default:
        break;
    }
  }
}

// H heads' output columns [0, 16R) (the last register holding 8 columns when
// Half) in registers across keys [0, n). `out` and `w` point at the first
// head's; head h is dv (output) and ld (weights) further on. Value rows are
// `stride` elements apart.
template <class L, int H, int R, bool Half>
void accumulate_block(float* out, size_t dv, const typename L::T* values, size_t stride, const float* w, size_t ld,
                      size_t n, bool dense) {
  constexpr int kFull = Half ? R - 1 : R;
  __m512 acc[H][R];
#pragma GCC unroll 16
  for (int h = 0; h < H; ++h) {
#pragma GCC unroll 16
    for (int r = 0; r < kFull; ++r) acc[h][r] = _mm512_loadu_ps(out + h * dv + 16 * r);
    if constexpr (Half) acc[h][R - 1] = _mm512_maskz_loadu_ps(kLow8, out + h * dv + 16 * (R - 1));
  }
  // Without a weight of 0 (dense) the tests would skip nothing.
  auto sweep = [&]<bool kTestWeights>() {
    for (size_t t = 0; t < n; ++t) {
      const typename L::T* v = values + t * stride;
      __m512 vv[R];
#pragma GCC unroll 16
      for (int r = 0; r < kFull; ++r) vv[r] = L::load(v + 16 * r);
      if constexpr (Half) vv[R - 1] = L::load8(v + 16 * (R - 1));
#pragma GCC unroll 16
      for (int h = 0; h < H; ++h) {
        const float wt = w[h * ld + t];
        if (kTestWeights && wt == 0.0f) continue;
        const __m512 wv = _mm512_set1_ps(wt);
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) acc[h][r] = _mm512_fmadd_ps(wv, vv[r], acc[h][r]);
      }
    }
  };
  if (dense) {
    sweep.template operator()<false>();
  } else {
    sweep.template operator()<true>();
  }
#pragma GCC unroll 16
  for (int h = 0; h < H; ++h) {
#pragma GCC unroll 16
    for (int r = 0; r < kFull; ++r) _mm512_storeu_ps(out + h * dv + 16 * r, acc[h][r]);
    if constexpr (Half) _mm512_mask_storeu_ps(out + h * dv + 16 * (R - 1), kLow8, acc[h][R - 1]);
  }
}

template <class L, int H>
using AccumulateFn = void (*)(float*, size_t, const typename L::T*, size_t, const float*, size_t, size_t, bool);

// By the number of 8-column blocks, 1 to 16 (four heads: 1 to 8).
template <class L, int H>
constexpr AccumulateFn<L, H> kBlocks[17] = {
    nullptr,
    accumulate_block<L, H, 1, true>,
    accumulate_block<L, H, 1, false>,
    accumulate_block<L, H, 2, true>,
    accumulate_block<L, H, 2, false>,
    accumulate_block<L, H, 3, true>,
    accumulate_block<L, H, 3, false>,
    accumulate_block<L, H, 4, true>,
    accumulate_block<L, H, 4, false>,
    accumulate_block<L, H, 5, true>,
    accumulate_block<L, H, 5, false>,
    accumulate_block<L, H, 6, true>,
    accumulate_block<L, H, 6, false>,
    accumulate_block<L, H, 7, true>,
    accumulate_block<L, H, 7, false>,
    accumulate_block<L, H, 8, true>,
    accumulate_block<L, H, 8, false>,
};

// Whether weights [0, n) of each of heads [0, h) (ld apart) are all nonzero,
// -0 being zero: then no key needs its weight tested.
bool nonzero_weights(const float* w, size_t ld, size_t h, size_t n) {
  const __m512i magnitude = _mm512_set1_epi32(0x7fffffff);
  for (size_t i = 0; i < h; ++i) {
    const float* row = w + i * ld;
    for (size_t t = 0; t < n; t += 16) {
      const __mmask16 in = n - t >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << (n - t)) - 1);
      const __m512i m = _mm512_and_si512(_mm512_maskz_loadu_epi32(in, row + t), magnitude);
      if (_mm512_mask_cmpeq_epi32_mask(in, m, _mm512_setzero_si512()) != 0) return false;
    }
  }
  return true;
}

// Columns [0, vec) of H heads, in blocks of 128 columns (64 for four heads).
template <class L, int H>
void accumulate_heads(float* out, size_t dv, const typename L::T* values, const float* w, size_t ld, size_t n,
                      size_t vec, bool /*finite: the weights are tested either way*/) {
  constexpr size_t kCols = H >= 3 ? 64 : 128;
  const bool dense = nonzero_weights(w, ld, H, n);
  for (size_t c = 0; c < vec; c += kCols) {
    const size_t blocks = (vec - c < kCols ? vec - c : kCols) / 8;
    kBlocks<L, H>[blocks](out + c, dv, values + c, dv, w, ld, n, dense);
  }
}

#include "ep_cpu/kernels/attention/sdpa_group_heads.h"

template <class L>
void group_accumulate(float* out, size_t g, const void* values_v, size_t dv, const float* w, size_t ld, size_t n) {
  const auto* values = static_cast<const typename L::T*>(values_v);
  const size_t vec = dv / 8 * 8;
  // Keys in tiles of about 16 KiB of value rows, read once from memory and
  // then from the first-level cache by every further block of heads.
  const size_t tile = dv == 0 ? n : (dv * sizeof(typename L::T) >= 16384 ? 1 : 16384 / (dv * sizeof(typename L::T)));
  for (size_t t0 = 0; t0 < n; t0 += tile) {
    const size_t len = n - t0 < tile ? n - t0 : tile;
    const typename L::T* vt = values + t0 * dv;
    accumulate_head_blocks<L>(out, g, dv, vt, w + t0, ld, len, vec, false);
    if (vec == dv) continue;
    // The last dv mod 8 columns by a separate multiply and add, four lanes
    // then one by one, as the AVX2 axpy's tail.
    for (size_t i = 0; i < g; ++i) {
      float* y = out + i * dv + vec;
      for (size_t t = 0; t < len; ++t) {
        const float wt = w[i * ld + t0 + t];
        if (wt == 0.0f) continue;
        const typename L::T* x = vt + t * dv + vec;
        size_t c = 0;
        if (dv - vec >= 4) {
          const __m128 xv = _mm_setr_ps(L::one(x), L::one(x + 1), L::one(x + 2), L::one(x + 3));
          _mm_storeu_ps(y, _mm_add_ps(_mm_loadu_ps(y), _mm_mul_ps(_mm_set1_ps(wt), xv)));
          c = 4;
        }
        for (; c < dv - vec; ++c) y[c] = y[c] + wt * L::one(x + c);
      }
    }
  }
}

}  // namespace

#include "ep_cpu/kernels/attention/sdpa_group_entries.h"

}  // namespace tarnel_ep_cpu::kernels::sdpa::avx512
