// The 512-bit vector width of the 8-bit panel tiles: one vector is a whole
// panel of 16 outputs. Included inside an AVX-512 unit's namespace, after
// its `V`; no includes but the shared tiles.

struct W {
  using I = __m512i;
  using F = __m512;
  static constexpr int kPerPanel = 1;
  static constexpr size_t kLanes = 16;
  static I pair_of(const int16_t* a) {
    int32_t v;
    __builtin_memcpy(&v, a, 4);
    return _mm512_set1_epi32(v);
  }
  static I widened(const uint8_t* p) {
    return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  static F zerof() { return _mm512_setzero_ps(); }
  static F loadf(const float* p) { return _mm512_loadu_ps(p); }
  static void storef(float* p, F x) { _mm512_storeu_ps(p, x); }
  static F set1f(float x) { return _mm512_set1_ps(x); }
  static F cvtf(I x) { return _mm512_cvtepi32_ps(x); }
  static F mulf(F a, F b) { return _mm512_mul_ps(a, b); }
  static F addf(F a, F b) { return _mm512_add_ps(a, b); }
  static F subf(F a, F b) { return _mm512_sub_ps(a, b); }
  // The 16 zero points at zp + at as f32; 128 each without zero points.
  static F zero_points(const uint8_t* zp, size_t at) {
    if (zp == nullptr) return _mm512_set1_ps(128.0f);
    return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(zp + at))));
  }
};

#include "ep_cpu/kernels/matmul_nbits/u8_panels_tile.h"

// One row reads each weight line once, from memory or the last-level cache.
// Each of the four panels' scales and zero points is fetched
// kRow512AheadBlocks blocks ahead. The codes are left to the hardware
// prefetchers: fetching them 2 KB ahead into the first-level cache as well
// held every core's code streams back (Zen 5, 4096 x 4096, block 32, eight
// host threads, host/ours 0.88-0.90 -> 1.04; to the second level, or 8 KB
// ahead, slower still). Two integer sums per panel halve the
// dot products' dependency chains; they are exact, so the sums are the
// tile's group order: per group cv x f32(dot), added in group order, then
// d x scale - term x block sum added in block order.
constexpr size_t kRow512AheadBlocks = 4;

template <int NP, size_t kG16, size_t kGroups>
void one_row_512(const U8PanelJob& j, size_t g0, float* c) {
  const size_t bs = j.block_size, g16 = kG16 != 0 ? kG16 : j.group, half = j.k / 2, nb = j.n_blocks;
  const size_t groups = kGroups != 0 ? kGroups : bs / g16, pairs = g16 / 2;
  const uint8_t* wp[NP];
  const float* sp[NP];
  const uint8_t* zp = j.zero_points;
  __m512 out[NP];
#pragma GCC unroll 4
  for (int v = 0; v < NP; ++v) {
    wp[v] = j.codes + (g0 + v) * half * 32;
    sp[v] = j.scales + (g0 + v) * nb * 16;
    out[v] = _mm512_setzero_ps();
  }
  const int16_t* act = j.acodes + j.row0 * j.k;
  const float* gs = j.gscales + j.row0 * (j.k / g16);
  const float* bsums = j.bsums + j.row0 * nb;
  for (size_t b = 0; b < nb; ++b) {
#pragma GCC unroll 4
    for (int v = 0; v < NP; ++v) {
      _mm_prefetch(reinterpret_cast<const char*>(sp[v] + (b + kRow512AheadBlocks) * 16), _MM_HINT_T0);
      if (zp != nullptr) {
        _mm_prefetch(reinterpret_cast<const char*>(zp + ((g0 + v) * nb + b + kRow512AheadBlocks) * 16), _MM_HINT_T0);
      }
    }
    __m512 d[NP];
#pragma GCC unroll 4
    for (size_t q = 0; q < groups; ++q) {
      const size_t p0 = b * bs / 2 + q * pairs;
      __m512i even[NP], odd[NP];
#pragma GCC unroll 4
      for (int v = 0; v < NP; ++v) {
        even[v] = _mm512_setzero_si512();
        odd[v] = _mm512_setzero_si512();
      }
      size_t i = 0;
#pragma GCC unroll 8
      for (; i + 2 <= pairs; i += 2) {
        const __m512i a0 = W::pair_of(act + 2 * (p0 + i)), a1 = W::pair_of(act + 2 * (p0 + i + 1));
#pragma GCC unroll 4
        for (int v = 0; v < NP; ++v) {
          even[v] = V::dot(even[v], W::widened(wp[v] + (p0 + i) * 32), a0);
          odd[v] = V::dot(odd[v], W::widened(wp[v] + (p0 + i + 1) * 32), a1);
        }
      }
      if (i < pairs) {
        const __m512i a0 = W::pair_of(act + 2 * (p0 + i));
#pragma GCC unroll 4
        for (int v = 0; v < NP; ++v) even[v] = V::dot(even[v], W::widened(wp[v] + (p0 + i) * 32), a0);
      }
      const __m512 cv = _mm512_set1_ps(gs[b * groups + q]);
#pragma GCC unroll 4
      for (int v = 0; v < NP; ++v) {
        const __m512 t = _mm512_mul_ps(cv, _mm512_cvtepi32_ps(_mm512_add_epi32(even[v], odd[v])));
        d[v] = q == 0 ? t : _mm512_add_ps(d[v], t);
      }
    }
    const __m512 bsum = _mm512_set1_ps(bsums[b]);
#pragma GCC unroll 4
    for (int v = 0; v < NP; ++v) {
      const __m512 scale = _mm512_loadu_ps(sp[v] + b * 16);
      const __m512 zero_term = _mm512_mul_ps(W::zero_points(zp, ((g0 + v) * nb + b) * 16), scale);
      const __m512 zero_point = _mm512_mul_ps(zero_term, bsum);
      out[v] = _mm512_add_ps(out[v], _mm512_sub_ps(_mm512_mul_ps(d[v], scale), zero_point));
    }
  }
#pragma GCC unroll 4
  for (int v = 0; v < NP; ++v) _mm512_storeu_ps(c + v * 16, out[v]);
}

template <size_t kG16, size_t kGroups>
void one_row_512_all(const U8PanelJob& j) {
  size_t g = 0;
  for (; g + 4 <= j.panels; g += 4) one_row_512<4, kG16, kGroups>(j, j.panel0 + g, j.c + g * 16);
  // The last one to three panels as one narrower group: more code streams
  // in flight and more independent sums than one panel at a time.
  switch (j.panels - g) {
    case 3: one_row_512<3, kG16, kGroups>(j, j.panel0 + g, j.c + g * 16); break;
    case 2: one_row_512<2, kG16, kGroups>(j, j.panel0 + g, j.c + g * 16); break;
    case 1: one_row_512<1, kG16, kGroups>(j, j.panel0 + g, j.c + g * 16); break;
    default: break;
  }
}

// One row through the body above, several through the shared tiles.
inline void panel_rows_512(const U8PanelJob& j) {
  if (j.rows != 1) return panel_rows_all(j);
  if (j.group == 32 && j.block_size == 32) return one_row_512_all<32, 1>(j);
  if (j.group == 32 && j.block_size == 64) return one_row_512_all<32, 2>(j);
  if (j.group == 32 && j.block_size == 128) return one_row_512_all<32, 4>(j);
  if (j.group == 16 && j.block_size == 16) return one_row_512_all<16, 1>(j);
  one_row_512_all<0, 0>(j);
}
