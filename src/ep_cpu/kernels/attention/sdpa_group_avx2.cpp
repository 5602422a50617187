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
#include <type_traits>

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

// The value in a register: g++ otherwise folds a key vector's load into
// every multiply-add that uses it, loading it once per head.
[[gnu::always_inline]] inline __m256 in_register(__m256 x) {
  asm("" : "+x"(x));
  return x;
}

// H heads against K keys (K <= 4): per pair dot_rows' two accumulators and
// its reduction, which gives every pair the same bits whatever the tile.
// Each key vector is loaded once for all H heads and each query vector once
// for all K keys: one head against four keys loaded ten vectors for eight
// multiply-adds, and the loads, not the multiply-adds, set its pace.
template <class L, int H, int K>
[[gnu::always_inline]] inline void scores_tile(const float* q, size_t d, const typename L::T* k0, float scale,
                                               float* scores, size_t ld) {
  const size_t whole = d / 16 * 16;
  const bool extra8 = d - whole >= 8;
  const size_t vec_end = whole + (extra8 ? 8 : 0);
  __m256 a[H][K], b[H][K];
#pragma GCC unroll 16
  for (int h = 0; h < H; ++h)
#pragma GCC unroll 16
    for (int j = 0; j < K; ++j) a[h][j] = b[h][j] = _mm256_setzero_ps();
  for (size_t i = 0; i < whole; i += 16) {
    __m256 kv[K];
#pragma GCC unroll 16
    for (int j = 0; j < K; ++j) kv[j] = in_register(L::load(k0 + j * d + i));
#pragma GCC unroll 16
    for (int h = 0; h < H; ++h) {
      const __m256 qa = _mm256_loadu_ps(q + h * d + i);
#pragma GCC unroll 16
      for (int j = 0; j < K; ++j) a[h][j] = _mm256_fmadd_ps(qa, kv[j], a[h][j]);
    }
#pragma GCC unroll 16
    for (int j = 0; j < K; ++j) kv[j] = in_register(L::load(k0 + j * d + i + 8));
#pragma GCC unroll 16
    for (int h = 0; h < H; ++h) {
      const __m256 qb = _mm256_loadu_ps(q + h * d + i + 8);
#pragma GCC unroll 16
      for (int j = 0; j < K; ++j) b[h][j] = _mm256_fmadd_ps(qb, kv[j], b[h][j]);
    }
  }
  if (extra8) {
    __m256 kv[K];
#pragma GCC unroll 16
    for (int j = 0; j < K; ++j) kv[j] = L::load(k0 + j * d + whole);
#pragma GCC unroll 16
    for (int h = 0; h < H; ++h) {
      const __m256 qa = _mm256_loadu_ps(q + h * d + whole);
#pragma GCC unroll 16
      for (int j = 0; j < K; ++j) a[h][j] = _mm256_fmadd_ps(qa, kv[j], a[h][j]);
    }
  }
#pragma GCC unroll 16
  for (int h = 0; h < H; ++h) {
    // hadd of hadds: lane j holds key j's (t0 + t1) + (t2 + t3), the
    // reduction dot_avx2_fma gives one key; missing keys add zeros elsewhere.
    __m128 t[4];
#pragma GCC unroll 16
    for (int j = 0; j < 4; ++j) t[j] = j < K ? halves(a[h][j], b[h][j]) : _mm_setzero_ps();
    const __m128 total = _mm_hadd_ps(_mm_hadd_ps(t[0], t[1]), _mm_hadd_ps(t[2], t[3]));
    if (vec_end == d) {
      // The scale on all keys at once, stored from the register: the round
      // trip through memory and the scalar loop were a tenth of the
      // instructions of a 128-wide head's scores.
      const __m128 scaled = _mm_mul_ps(total, _mm_set1_ps(scale));
      float* out = scores + h * ld;
      if constexpr (K == 1) _mm_store_ss(out, scaled);
      if constexpr (K == 2 || K == 3) _mm_storel_pi(reinterpret_cast<__m64*>(out), scaled);
      if constexpr (K == 4) _mm_storeu_ps(out, scaled);
      if constexpr (K == 3) _mm_store_ss(out + 2, _mm_movehl_ps(scaled, scaled));
      continue;
    }
    float sums[4];
    _mm_storeu_ps(sums, total);
    const float* qh = q + h * d;
#pragma GCC unroll 16
    for (int j = 0; j < K; ++j) {
      float s = sums[j];
      for (size_t i = vec_end; i < d; ++i) s = s + qh[i] * L::one(k0 + j * d + i);
      scores[h * ld + j] = s * scale;
    }
  }
}

// H heads against keys [0, n): kKeys at a time, the rest in one smaller tile.
template <class L, int H>
void scores_heads(const float* q, size_t d, const typename L::T* keys, size_t n, float scale, float* scores,
                  size_t ld) {
  constexpr int kKeys = H >= 3 ? 2 : 3;
  size_t t = 0;
  for (; t + kKeys <= n; t += kKeys) scores_tile<L, H, kKeys>(q, d, keys + t * d, scale, scores + t, ld);
  switch (n - t) {
    case 2:
      scores_tile<L, H, 2>(q, d, keys + t * d, scale, scores + t, ld);
      break;
    case 1:
      scores_tile<L, H, 1>(q, d, keys + t * d, scale, scores + t, ld);
      break;
    default:
      break;
  }
}

// Heads per score tile: two heads by three keys hold twelve accumulators,
// and the three key vectors and a query vector fill the sixteen registers.
constexpr size_t kHeads = 2;

template <class L>
void group_scores(const float* q, size_t g, const void* keys_v, size_t d, size_t n, float scale, float* scores,
                  size_t ld) {
  const auto* keys = static_cast<const typename L::T*>(keys_v);
  const size_t row = d * sizeof(typename L::T);
  const size_t tile = row == 0 ? n : (row >= 4096 ? 4 : 16384 / row / 4 * 4);
  for (size_t t0 = 0; t0 < n; t0 += tile) {
    const size_t len = n - t0 < tile ? n - t0 : tile;
    const typename L::T* kt = keys + t0 * d;
    size_t h = 0;
    for (; h + kHeads <= g; h += kHeads) {
      scores_heads<L, kHeads>(q + h * d, d, kt, len, scale, scores + h * ld + t0, ld);
    }
    switch (g - h) {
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

// H heads' output vectors [0, 8B) in registers across keys [0, n): `out`
// and `w` point at the first head's, head h lies dv (output) and ld
// (weights) further on, value rows `stride` elements apart. Each value
// vector is loaded once for all H heads, and each head skips its own keys of
// weight 0.
template <class L, int H, int B>
void accumulate_tile(float* out, size_t dv, const typename L::T* values, size_t stride, const float* w, size_t ld,
                     size_t n, bool finite, bool dense) {
  __m256 acc[H][B];
  __m256i negzero = _mm256_setzero_si256();
#pragma GCC unroll 16
  for (int h = 0; h < H; ++h)
#pragma GCC unroll 16
    for (int j = 0; j < B; ++j) {
      acc[h][j] = _mm256_loadu_ps(out + h * dv + 8 * j);
      negzero = _mm256_or_si256(negzero, _mm256_cmpeq_epi32(_mm256_castps_si256(acc[h][j]),
                                                            _mm256_set1_epi32(INT32_MIN)));
    }
  // With finite values and no sum at -0, a weight of 0 adds a zero that
  // leaves every sum's bits as they are (a sum that is not -0 never becomes
  // -0), so the weights go untested: their tests were a third of the loop.
  // Without a weight of 0 (dense) the tests skip nothing, whatever the values.
  auto sweep = [&]<bool kTestWeights>() {
    for (size_t t = 0; t < n; ++t) {
      const typename L::T* v = values + t * stride;
      __m256 vv[B];
#pragma GCC unroll 16
      for (int j = 0; j < B; ++j) vv[j] = in_register(L::load(v + 8 * j));
#pragma GCC unroll 16
      for (int h = 0; h < H; ++h) {
        const float* wt = w + h * ld + t;
        if constexpr (kTestWeights) {
          // The weight's test for zero on its bits in a general register, so
          // that the vector registers hold only accumulators and operands.
          uint32_t bits;
          std::memcpy(&bits, wt, 4);
          if (bits << 1 == 0) continue;
        }
        const __m256 wv = _mm256_broadcast_ss(wt);
#pragma GCC unroll 16
        for (int j = 0; j < B; ++j) acc[h][j] = _mm256_fmadd_ps(wv, vv[j], acc[h][j]);
      }
    }
  };
  if (dense || (finite && _mm256_testz_si256(negzero, negzero))) {
    sweep.template operator()<false>();
  } else {
    sweep.template operator()<true>();
  }
#pragma GCC unroll 16
  for (int h = 0; h < H; ++h)
#pragma GCC unroll 16
    for (int j = 0; j < B; ++j) _mm256_storeu_ps(out + h * dv + 8 * j, acc[h][j]);
}

// Whether weights [0, n) of each of heads [0, h) (ld apart) are all nonzero,
// -0 being zero: a check of a few vectors per head that spares a whole tile
// of values its finiteness pass, or a few heads their tests.
bool nonzero_weights(const float* w, size_t ld, size_t h, size_t n) {
  const __m256i magnitude = _mm256_set1_epi32(0x7fffffff);
  __m256i zero = _mm256_setzero_si256();
  for (size_t i = 0; i < h; ++i) {
    const float* row = w + i * ld;
    size_t t = 0;
    for (; t + 8 <= n; t += 8) {
      const __m256i m = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + t)), magnitude);
      zero = _mm256_or_si256(zero, _mm256_cmpeq_epi32(m, _mm256_setzero_si256()));
    }
    for (; t < n; ++t) {
      uint32_t bits;
      std::memcpy(&bits, row + t, 4);
      if (bits << 1 == 0) return false;
    }
  }
  return _mm256_testz_si256(zero, zero) != 0;
}

// Columns [0, vec) of H heads in tiles of up to kVectors vectors: H x B
// accumulators, B value vectors and a weight fill the sixteen registers.
template <class L, int H>
void accumulate_heads(float* out, size_t dv, const typename L::T* values, const float* w, size_t ld, size_t n,
                      size_t vec, bool finite) {
  constexpr size_t kVectors = H >= 3 ? 3 : H == 2 ? 4 : 6;
  const bool dense = nonzero_weights(w, ld, H, n);
  for (size_t c = 0; c < vec; c += 8 * kVectors) {
    const size_t blocks = (vec - c) / 8 < kVectors ? (vec - c) / 8 : kVectors;
    switch (blocks) {
      case 6:
        if constexpr (kVectors >= 6) accumulate_tile<L, H, 6>(out + c, dv, values + c, dv, w, ld, n, finite, dense);
        break;
      case 5:
        if constexpr (kVectors >= 5) accumulate_tile<L, H, 5>(out + c, dv, values + c, dv, w, ld, n, finite, dense);
        break;
      case 4:
        if constexpr (kVectors >= 4) accumulate_tile<L, H, 4>(out + c, dv, values + c, dv, w, ld, n, finite, dense);
        break;
      case 3:
        accumulate_tile<L, H, 3>(out + c, dv, values + c, dv, w, ld, n, finite, dense);
        break;
      case 2:
        accumulate_tile<L, H, 2>(out + c, dv, values + c, dv, w, ld, n, finite, dense);
        break;
      case 1:
        accumulate_tile<L, H, 1>(out + c, dv, values + c, dv, w, ld, n, finite, dense);
        break;
      default:
        break;
    }
  }
}

#include "ep_cpu/kernels/attention/sdpa_group_heads.h"

// Whether columns [0, vec) of rows [0, n) (dv apart) are all finite; only f32
// rows are looked at, half rows answer false.
template <class L>
bool all_finite(const typename L::T* values, size_t dv, size_t n, size_t vec) {
  if constexpr (!std::is_same_v<typename L::T, float>) {
    return false;
  } else {
    const __m256i exponent = _mm256_set1_epi32(0x7f800000);
    __m256i odd = _mm256_setzero_si256();
    for (size_t t = 0; t < n; ++t) {
      const float* row = values + t * dv;
      for (size_t c = 0; c < vec; c += 8) {
        const __m256i e = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + c)), exponent);
        odd = _mm256_or_si256(odd, _mm256_cmpeq_epi32(e, exponent));
      }
    }
    return _mm256_testz_si256(odd, odd) != 0;
  }
}

template <class L>
void group_accumulate(float* out, size_t g, const void* values_v, size_t dv, const float* w, size_t ld, size_t n) {
  const auto* values = static_cast<const typename L::T*>(values_v);
  const size_t vec = dv / 8 * 8;
  const size_t row = dv * sizeof(typename L::T);
  const size_t tile = row == 0 ? n : (row >= 16384 ? 1 : 16384 / row);
  for (size_t t0 = 0; t0 < n; t0 += tile) {
    const size_t len = n - t0 < tile ? n - t0 : tile;
    const typename L::T* vt = values + t0 * dv;
    // Eight heads or more share the check of the tile's values (a pass over
    // rows the sums then read from the first-level cache); fewer would pay
    // for it about as much as the weight tests cost them.
    // A tile without a weight of 0 needs no finiteness pass: every block of
    // heads finds itself dense.
    const bool finite = g >= 8 && !nonzero_weights(w + t0, ld, g, len) && all_finite<L>(vt, dv, len, vec);
    accumulate_head_blocks<L>(out, g, dv, vt, w + t0, ld, len, vec, finite);
    for (size_t h = 0; h < g; ++h) {
      float* y = out + h * dv;
      const float* wt = w + h * ld + t0;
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
