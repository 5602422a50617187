// The 8-bit panel tiles, written once for both AVX-512 units. Each unit
// defines `V` (first: the pairwise products of w and a as 32-bit lanes; dot:
// those added to acc) in its own namespace and includes this file inside
// that namespace, so every instantiation is compiled with its unit's flags
// only. The integer lanes are exact either way, so both units give the same
// bits. No includes here.
//
// One vector holds one k pair of 16 outputs, so a pairwise multiply-add
// against the activation pair, broadcast, is for 16 outputs at once the
// integer lane that the one-row body keeps for that pair (lane i of a
// 32-element step covers pair i). In the one-row order the lanes then take
// that body's f32 steps: lane i of a block is the sum over its groups, in
// order, of f32(integer lane) x group scale, the block's dot is ((lane 0 +
// lane 1) + lane 2) + ... + lane 15, and a group of 16 (no 32-element step)
// is its own tail term. In the group order each group's dot is whole.

inline __m512i pair_of(const int16_t* a) {
  int32_t v;
  __builtin_memcpy(&v, a, 4);
  return _mm512_set1_epi32(v);
}

inline __m512i widened(const uint8_t* p) {
  return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// kG16 and kGroups, when not 0, fix the group and the groups per block, so
// that the common shapes unroll into registers.
template <int MR, int NV, size_t kG16, size_t kGroups>
void tile(const U8PanelJob& j, size_t r0, size_t g0, size_t b0, size_t b1, float* c) {
  const size_t bs = j.block_size, g16 = kG16 != 0 ? kG16 : j.group, half = j.k / 2, gstride = j.k / g16;
  const size_t groups = kGroups != 0 ? kGroups : bs / g16, steps = g16 / 32;
  // The outputs stay in registers over the pass's blocks.
  __m512 out[MR][NV];
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) out[r][v] = b0 == 0 ? _mm512_setzero_ps() : _mm512_loadu_ps(c + r * j.ldc + v * 16);
  for (size_t b = b0; b < b1; ++b) {
    const uint8_t* wb[NV];
    const int16_t* ab[MR];
    const float* gs[MR];
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) wb[v] = j.codes + ((g0 + v) * half + b * bs / 2) * 32;
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) {
      ab[r] = j.acodes + (r0 + r) * j.k + b * bs;
      gs[r] = j.gscales + (r0 + r) * gstride + b * groups;
    }
    __m512 d[MR][NV];
    if (!j.group_order && steps > 0) {
      for (size_t i = 0; i < 16; ++i) {
        __m512 lane[MR][NV];
#pragma GCC unroll 4
        for (size_t q = 0; q < groups; ++q) {
          __m512i acc[MR][NV];
#pragma GCC unroll 4
          for (size_t s = 0; s < steps; ++s) {
            const size_t p = q * g16 / 2 + 16 * s + i;
            __m512i w[NV];
#pragma GCC unroll 8
            for (int v = 0; v < NV; ++v) w[v] = widened(wb[v] + p * 32);
#pragma GCC unroll 8
            for (int r = 0; r < MR; ++r) {
              const __m512i a = pair_of(ab[r] + 2 * p);
#pragma GCC unroll 8
              for (int v = 0; v < NV; ++v) {
                acc[r][v] = s == 0 ? V::first(w[v], a) : V::dot(acc[r][v], w[v], a);
              }
            }
          }
#pragma GCC unroll 8
          for (int r = 0; r < MR; ++r) {
            const __m512 cv = _mm512_set1_ps(gs[r][q]);
#pragma GCC unroll 8
            for (int v = 0; v < NV; ++v) {
              const __m512 t = _mm512_mul_ps(_mm512_cvtepi32_ps(acc[r][v]), cv);
              lane[r][v] = q == 0 ? t : _mm512_add_ps(lane[r][v], t);
            }
          }
        }
#pragma GCC unroll 8
        for (int r = 0; r < MR; ++r)
#pragma GCC unroll 8
          for (int v = 0; v < NV; ++v) d[r][v] = i == 0 ? lane[r][v] : _mm512_add_ps(d[r][v], lane[r][v]);
      }
    } else {
      // Each group's integer dot whole, its f32 terms added in order: the
      // portable body's order, and the AVX-512 one's for groups of 16 (its
      // tail terms, with no 32-element step).
      const size_t pairs = g16 / 2;
#pragma GCC unroll 4
      for (size_t q = 0; q < groups; ++q) {
        __m512i acc[MR][NV];
        {
          const size_t p = q * pairs;
          __m512i w[NV];
#pragma GCC unroll 8
          for (int v = 0; v < NV; ++v) w[v] = widened(wb[v] + p * 32);
#pragma GCC unroll 8
          for (int r = 0; r < MR; ++r) {
            const __m512i a = pair_of(ab[r] + 2 * p);
#pragma GCC unroll 8
            for (int v = 0; v < NV; ++v) acc[r][v] = V::first(w[v], a);
          }
        }
#pragma GCC unroll 4
        for (size_t i = 1; i < pairs; ++i) {
          const size_t p = q * pairs + i;
          __m512i w[NV];
#pragma GCC unroll 8
          for (int v = 0; v < NV; ++v) w[v] = widened(wb[v] + p * 32);
#pragma GCC unroll 8
          for (int r = 0; r < MR; ++r) {
            const __m512i a = pair_of(ab[r] + 2 * p);
#pragma GCC unroll 8
            for (int v = 0; v < NV; ++v) acc[r][v] = V::dot(acc[r][v], w[v], a);
          }
        }
#pragma GCC unroll 8
        for (int r = 0; r < MR; ++r) {
          const __m512 cv = _mm512_set1_ps(gs[r][q]);
#pragma GCC unroll 8
          for (int v = 0; v < NV; ++v) {
            const __m512 t = _mm512_mul_ps(cv, _mm512_cvtepi32_ps(acc[r][v]));
            d[r][v] = q == 0 ? t : _mm512_add_ps(d[r][v], t);
          }
        }
      }
    }
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) {
      const __m512 bsum = _mm512_set1_ps(j.bsums[(r0 + r) * j.n_blocks + b]);
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) {
        const size_t at = ((g0 + v) * j.n_blocks + b) * 16;
        const __m512 zero_point = _mm512_mul_ps(_mm512_loadu_ps(j.terms + at), bsum);
        const __m512 term = _mm512_sub_ps(_mm512_mul_ps(d[r][v], _mm512_loadu_ps(j.scales + at)), zero_point);
        out[r][v] = _mm512_add_ps(out[r][v], term);
      }
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) _mm512_storeu_ps(c + r * j.ldc + v * 16, out[r][v]);
}

template <int MR, int NV, size_t kG16, size_t kGroups>
void rows_by(const U8PanelJob& j, size_t g, size_t b0, size_t b1) {
  size_t r = 0;
  for (; r + MR <= j.rows; r += MR) tile<MR, NV, kG16, kGroups>(j, j.row0 + r, j.panel0 + g, b0, b1, j.c + r * j.ldc + g * 16);
  switch (j.rows - r) {
    case 1: tile<1, NV, kG16, kGroups>(j, j.row0 + r, j.panel0 + g, b0, b1, j.c + r * j.ldc + g * 16); break;
    case 2: if constexpr (MR > 2) tile<2, NV, kG16, kGroups>(j, j.row0 + r, j.panel0 + g, b0, b1, j.c + r * j.ldc + g * 16); break;
    case 3: if constexpr (MR > 3) tile<3, NV, kG16, kGroups>(j, j.row0 + r, j.panel0 + g, b0, b1, j.c + r * j.ldc + g * 16); break;
    default: break;
  }
}

// Passes of about 512 k, each panel pair's slice of it (16 KB) staying in
// the first-level cache while every row tile goes over it. Two or three rows
// take four panels a tile, so that each widened weight serves more products.
template <size_t kG16, size_t kGroups>
void rows_of(const U8PanelJob& j) {
  if (j.rows == 1) {
    size_t g = 0;
    for (; g + 4 <= j.panels; g += 4) tile<1, 4, kG16, kGroups>(j, j.row0, j.panel0 + g, 0, j.n_blocks, j.c + g * 16);
    for (; g < j.panels; ++g) tile<1, 1, kG16, kGroups>(j, j.row0, j.panel0 + g, 0, j.n_blocks, j.c + g * 16);
    return;
  }
  const size_t pass = j.block_size >= 512 ? 1 : 512 / j.block_size;
  for (size_t b0 = 0; b0 < j.n_blocks; b0 += pass) {
    const size_t b1 = b0 + pass < j.n_blocks ? b0 + pass : j.n_blocks;
    size_t g = 0;
    if (j.rows < 4) {
      for (; g + 4 <= j.panels; g += 4) rows_by<3, 4, kG16, kGroups>(j, g, b0, b1);
      for (; g < j.panels; ++g) rows_by<3, 1, kG16, kGroups>(j, g, b0, b1);
      continue;
    }
    for (; g + 2 <= j.panels; g += 2) rows_by<4, 2, kG16, kGroups>(j, g, b0, b1);
    if (g < j.panels) rows_by<4, 1, kG16, kGroups>(j, g, b0, b1);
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
