// The 8-bit panel tiles on 8 x 32-bit lanes, written once for the AVX2 and
// AVX-VNNI units. Each unit defines `V` (first: the pairwise products of w
// and a as 32-bit lanes; dot: those added to acc) in its own namespace and
// includes this file inside that namespace, so every instantiation is
// compiled with its unit's flags only. The integer lanes are exact either
// way, so both units give the same bits. No includes here.
//
// A panel of 16 outputs is two vectors: the low and the high 16 bytes of each
// k pair's 32, widened to 16 bits, so the 512-bit panels serve unchanged and a
// pairwise multiply-add against the activation pair, broadcast, is the
// integer lane of 8 outputs at once.
//
// One row takes the order of the 256-bit one-row body, which is not the
// 512-bit one: lane i of 8 in a block is the sum over its groups, in order, of
// f32(pairs i, i + 8, i + 16, ... of the group) x group scale, and the block's
// dot is (the groups' c x 0 terms summed) + (((lane 0 + lane 1) + lane 2) +
// ... + lane 7). The c x 0 terms stand for the body's empty tails: they are 0
// unless a scale is not finite, and then they carry its NaN. Several rows take
// the group order (each group's integer dot whole), as the 512-bit tiles do.

inline __m256i pair_of(const int16_t* a) {
  int32_t v;
  __builtin_memcpy(&v, a, 4);
  return _mm256_set1_epi32(v);
}

// Vector v of a tile: panel g0 + v / 2, its outputs 8 (v % 2) to 8 (v % 2) + 7.
inline __m256i widened(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// kG16 and kGroups, when not 0, fix the group and the groups per block, so
// that the common shapes unroll into registers. NV counts 8-output vectors
// and is even: a tile covers NV / 2 whole panels.
template <int MR, int NV, size_t kG16, size_t kGroups>
void tile(const U8PanelJob& j, size_t r0, size_t g0, size_t b0, size_t b1, float* c) {
  static_assert(NV % 2 == 0);
  const size_t bs = j.block_size, g16 = kG16 != 0 ? kG16 : j.group, half = j.k / 2, gstride = j.k / g16;
  const size_t groups = kGroups != 0 ? kGroups : bs / g16;
  // The outputs stay in registers over the pass's blocks.
  __m256 out[MR][NV];
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) out[r][v] = b0 == 0 ? _mm256_setzero_ps() : _mm256_loadu_ps(c + r * j.ldc + v * 8);
  for (size_t b = b0; b < b1; ++b) {
    const uint8_t* wb[NV];
    const int16_t* ab[MR];
    const float* gs[MR];
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) wb[v] = j.codes + ((g0 + v / 2) * half + b * bs / 2) * 32 + (v % 2) * 16;
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) {
      ab[r] = j.acodes + (r0 + r) * j.k + b * bs;
      gs[r] = j.gscales + (r0 + r) * gstride + b * groups;
    }
    __m256 d[MR][NV];
    if (!j.group_order) {
      const size_t steps = g16 / 16;
      for (size_t i = 0; i < 8; ++i) {
        __m256 lane[MR][NV];
#pragma GCC unroll 4
        for (size_t q = 0; q < groups; ++q) {
          __m256i acc[MR][NV];
#pragma GCC unroll 4
          for (size_t s = 0; s < steps; ++s) {
            const size_t p = q * g16 / 2 + 8 * s + i;
            __m256i w[NV];
#pragma GCC unroll 8
            for (int v = 0; v < NV; ++v) w[v] = widened(wb[v] + p * 32);
#pragma GCC unroll 8
            for (int r = 0; r < MR; ++r) {
              const __m256i a = pair_of(ab[r] + 2 * p);
#pragma GCC unroll 8
              for (int v = 0; v < NV; ++v) acc[r][v] = s == 0 ? V::first(w[v], a) : V::dot(acc[r][v], w[v], a);
            }
          }
#pragma GCC unroll 8
          for (int r = 0; r < MR; ++r) {
            const __m256 cv = _mm256_set1_ps(gs[r][q]);
#pragma GCC unroll 8
            for (int v = 0; v < NV; ++v) {
              const __m256 t = _mm256_mul_ps(_mm256_cvtepi32_ps(acc[r][v]), cv);
              lane[r][v] = q == 0 ? t : _mm256_add_ps(lane[r][v], t);
            }
          }
        }
#pragma GCC unroll 8
        for (int r = 0; r < MR; ++r)
#pragma GCC unroll 8
          for (int v = 0; v < NV; ++v) d[r][v] = i == 0 ? lane[r][v] : _mm256_add_ps(d[r][v], lane[r][v]);
      }
#pragma GCC unroll 8
      for (int r = 0; r < MR; ++r) {
        float tail = 0.0f;
        for (size_t q = 0; q < groups; ++q) tail = tail + gs[r][q] * 0.0f;
        const __m256 tv = _mm256_set1_ps(tail);
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) d[r][v] = _mm256_add_ps(tv, d[r][v]);
      }
    } else {
      const size_t pairs = g16 / 2;
#pragma GCC unroll 4
      for (size_t q = 0; q < groups; ++q) {
        __m256i acc[MR][NV];
        {
          const size_t p = q * pairs;
          __m256i w[NV];
#pragma GCC unroll 8
          for (int v = 0; v < NV; ++v) w[v] = widened(wb[v] + p * 32);
#pragma GCC unroll 8
          for (int r = 0; r < MR; ++r) {
            const __m256i a = pair_of(ab[r] + 2 * p);
#pragma GCC unroll 8
            for (int v = 0; v < NV; ++v) acc[r][v] = V::first(w[v], a);
          }
        }
#pragma GCC unroll 4
        for (size_t i = 1; i < pairs; ++i) {
          const size_t p = q * pairs + i;
          __m256i w[NV];
#pragma GCC unroll 8
          for (int v = 0; v < NV; ++v) w[v] = widened(wb[v] + p * 32);
#pragma GCC unroll 8
          for (int r = 0; r < MR; ++r) {
            const __m256i a = pair_of(ab[r] + 2 * p);
#pragma GCC unroll 8
            for (int v = 0; v < NV; ++v) acc[r][v] = V::dot(acc[r][v], w[v], a);
          }
        }
#pragma GCC unroll 8
        for (int r = 0; r < MR; ++r) {
          const __m256 cv = _mm256_set1_ps(gs[r][q]);
#pragma GCC unroll 8
          for (int v = 0; v < NV; ++v) {
            const __m256 t = _mm256_mul_ps(cv, _mm256_cvtepi32_ps(acc[r][v]));
            d[r][v] = q == 0 ? t : _mm256_add_ps(d[r][v], t);
          }
        }
      }
    }
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) {
      const __m256 bsum = _mm256_set1_ps(j.bsums[(r0 + r) * j.n_blocks + b]);
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) {
        const size_t at = ((g0 + v / 2) * j.n_blocks + b) * 16 + (v % 2) * 8;
        const __m256 zero_point = _mm256_mul_ps(_mm256_loadu_ps(j.terms + at), bsum);
        const __m256 term = _mm256_sub_ps(_mm256_mul_ps(d[r][v], _mm256_loadu_ps(j.scales + at)), zero_point);
        out[r][v] = _mm256_add_ps(out[r][v], term);
      }
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) _mm256_storeu_ps(c + r * j.ldc + v * 8, out[r][v]);
}

template <int MR, int NV, size_t kG16, size_t kGroups>
void rows_by(const U8PanelJob& j, size_t g, size_t b0, size_t b1) {
  size_t r = 0;
  float* c = j.c + g * 16;
  for (; r + MR <= j.rows; r += MR) tile<MR, NV, kG16, kGroups>(j, j.row0 + r, j.panel0 + g, b0, b1, c + r * j.ldc);
  switch (j.rows - r) {
    case 1: tile<1, NV, kG16, kGroups>(j, j.row0 + r, j.panel0 + g, b0, b1, c + r * j.ldc); break;
    case 2: if constexpr (MR > 2) tile<2, NV, kG16, kGroups>(j, j.row0 + r, j.panel0 + g, b0, b1, c + r * j.ldc); break;
    case 3: if constexpr (MR > 3) tile<3, NV, kG16, kGroups>(j, j.row0 + r, j.panel0 + g, b0, b1, c + r * j.ldc); break;
    default: break;
  }
}

// Three rows by one panel keep their 6 integer and 6 f32 sums, the two
// widened weights and the activation pair in the 16 registers; four rows
// spilled an integer sum inside the pair loop.
inline constexpr int kRows = 3;

// Several rows go in passes of about 512 k, each panel's slice of it (8 KB)
// staying in the first-level cache while every row tile goes over it.
template <size_t kG16, size_t kGroups>
void rows_of(const U8PanelJob& j) {
  if (j.rows == 1) {
    size_t g = 0;
    for (; g + 2 <= j.panels; g += 2) tile<1, 4, kG16, kGroups>(j, j.row0, j.panel0 + g, 0, j.n_blocks, j.c + g * 16);
    if (g < j.panels) tile<1, 2, kG16, kGroups>(j, j.row0, j.panel0 + g, 0, j.n_blocks, j.c + g * 16);
    return;
  }
  const size_t pass = j.block_size >= 512 ? 1 : 512 / j.block_size;
  for (size_t b0 = 0; b0 < j.n_blocks; b0 += pass) {
    const size_t b1 = b0 + pass < j.n_blocks ? b0 + pass : j.n_blocks;
    for (size_t g = 0; g < j.panels; ++g) rows_by<kRows, 2, kG16, kGroups>(j, g, b0, b1);
  }
}

inline void panel_rows_all(const U8PanelJob& j) {
  // The default group of 32 in blocks of 32, 64 and 128 and the group of 16
  // in blocks of 16 unrolled; the rest with counted loops.
  if (j.group == 32 && j.block_size == 32) return rows_of<32, 1>(j);
  if (j.group == 32 && j.block_size == 64) return rows_of<32, 2>(j);
  if (j.group == 32 && j.block_size == 128) return rows_of<32, 4>(j);
  if (j.group == 16 && j.block_size == 16) return rows_of<16, 1>(j);
  rows_of<0, 0>(j);
}
