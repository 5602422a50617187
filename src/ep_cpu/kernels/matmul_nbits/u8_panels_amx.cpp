// The 8-bit panels on the AMX unit. The tiles multiply bytes only, so each
// 16-bit activation code is split as 256 x hi + lo (hi signed, lo unsigned)
// and a group's integer dot is 256 x (hi . w) + (lo . w): exact, and wrapping
// as the 32-bit lanes of the vector tiles wrap, so every group's sum, and
// then each f32 step of the group order, is that of the vector tiles.
//
// A task's panels are rearranged two at a time from pairs of k (the panels'
// layout) to the quads of k that a tile's B rows hold, and every 16-row block
// of the task's rows goes over that slice.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <cstring>

#include "ep_cpu/kernels/matmul_nbits/amx_isa.h"
#include "ep_cpu/kernels/matmul_nbits/u8_panels_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::amx {

namespace {

// Tiles 0 to 3: the lo and hi sums of the two panels (16 x 16 i32); 4 and 5:
// the lo and hi activation bytes (16 rows x kstep); 6 and 7: the two panels'
// codes (kstep / 4 rows of 64 bytes).
void configure(size_t kstep) {
  TileConfig cfg;
  std::memset(&cfg, 0, sizeof(cfg));
  cfg.palette_id = 1;
  for (int t = 0; t < 4; ++t) {
    cfg.colsb[t] = 64;
    cfg.rows[t] = 16;
  }
  for (int t = 4; t < 6; ++t) {
    cfg.colsb[t] = static_cast<uint16_t>(kstep);
    cfg.rows[t] = 16;
  }
  for (int t = 6; t < 8; ++t) {
    cfg.colsb[t] = 64;
    cfg.rows[t] = static_cast<uint8_t>(kstep / 4);
  }
  // g++ 12's ldtilecfg names only the first 8 bytes of the configuration as
  // its operand, so without this the column and row stores are dropped.
  __asm__ volatile("" : : "r"(&cfg) : "memory");
  _tile_loadconfig(&cfg);
}

// Panel g's codes over all k as B rows: row q holds, for output i, the codes
// of k = 4q .. 4q + 3 at 4i. Two pairs' 32 bytes are one row, interleaved by
// 16-bit word.
void repack_panel(const uint8_t* src, size_t k, uint8_t* dst) {
  alignas(64) static constexpr int16_t kIdx[32] = {0, 16, 1, 17, 2,  18, 3,  19, 4,  20, 5,  21, 6,  22, 7,  23,
                                                   8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31};
  const __m512i idx = _mm512_load_si512(kIdx);
  for (size_t q = 0; q < k / 4; ++q) {
    _mm512_storeu_si512(dst + q * 64, _mm512_permutexvar_epi16(idx, _mm512_loadu_si512(src + q * 64)));
  }
}

__m512 zero_points_of(const uint8_t* zp, size_t at) {
  if (zp == nullptr) return _mm512_set1_ps(128.0f);
  return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(zp + at))));
}

// Rows [row, row + nr) (nr <= 16; `row` starts a block of split rows) by NP
// (1 or 2) panels from panel g, whose codes `b` holds as B rows (k x 16
// bytes each), into c.
//
// The groups go in stages of up to kStageGroups of one block, each group's
// tile products stored to its own staging area; a stage's f32 steps run
// after the next stage's products are issued, from the other of two sets of
// areas, so the unit multiplies while the vector side converts. Within a
// stage each output's sum over its groups stays in a register: taken a group
// at a time it went through memory between groups (4096 x 4096, block 128,
// 128 rows, eight threads: 2.71 -> 2.48 ms).
constexpr size_t kStageGroups = 4;

template <int NP>
void row_block(const U8PanelJob& j, const uint8_t* lo, const int8_t* hi, size_t row, size_t nr, size_t g,
               const uint8_t* b, float* c, size_t kstep) {
  const size_t k = j.k, bs = j.block_size, g16 = j.group, groups = bs / g16, substeps = g16 / kstep;
  const size_t gstride = k / g16, nb = j.n_blocks;
  // Blocks and groups are powers of two, so the stages cover a block exactly.
  const size_t per_stage = groups < kStageGroups ? groups : kStageGroups, stages = groups / per_stage;
  // Within a 16-row block, each kstep of the 16 rows is one run of bytes.
  const uint8_t* alo = lo + row * k;
  const int8_t* ahi = hi + row * k;
  alignas(64) int32_t staging[2][kStageGroups][2 * NP][256];
  // A block's sums between its stages, where it has more than one.
  alignas(64) float d[16][NP][16];
  auto products = [&](size_t gi, int32_t (*st)[256]) {
    const size_t k0 = gi * g16;
    _tile_zero(0);
    _tile_zero(1);
    if constexpr (NP == 2) {
      _tile_zero(2);
      _tile_zero(3);
    }
    for (size_t s = 0; s < substeps; ++s) {
      const size_t ks = k0 + s * kstep;
      _tile_loadd(4, alo + ks * 16, kstep);
      _tile_loadd(5, ahi + ks * 16, kstep);
      _tile_loadd(6, b + ks * 16, 64);
      _tile_dpbuud(0, 4, 6);
      _tile_dpbsud(1, 5, 6);
      if constexpr (NP == 2) {
        _tile_loadd(7, b + (k + ks) * 16, 64);
        _tile_dpbuud(2, 4, 7);
        _tile_dpbsud(3, 5, 7);
      }
    }
    _tile_stored(0, st[0], 64);
    _tile_stored(1, st[1], 64);
    if constexpr (NP == 2) {
      _tile_stored(2, st[2], 64);
      _tile_stored(3, st[3], 64);
    }
  };
  // Stage si covers groups [si x per_stage, (si + 1) x per_stage).
  auto stage_products = [&](size_t si, int32_t (*st)[2 * NP][256]) {
    for (size_t q = 0; q < per_stage; ++q) products(si * per_stage + q, st[q]);
  };
  const float* gsc = j.gscales + row * gstride;
  const float* bsums = j.bsums + row * nb;
  const float* scales = j.scales;
  const uint8_t* zps = j.zero_points;
  const size_t ldc = j.ldc;
  auto sums = [&](size_t si, int32_t (*st)[2 * NP][256]) __attribute__((always_inline)) {
    const size_t blk = si / stages, gi0 = si * per_stage;
    const bool first_stage = si % stages == 0, last_stage = si % stages + 1 == stages;
    __m512 scale[NP], zero_term[NP];
#pragma GCC unroll 2
    for (int v = 0; v < NP; ++v) {
      const size_t at = ((g + v) * nb + blk) * 16;
      scale[v] = _mm512_loadu_ps(scales + at);
      // The zero point's term, zero point x scale, is the route's f32 term.
      zero_term[v] = _mm512_mul_ps(zero_points_of(zps, at), scale[v]);
    }
    for (size_t i = 0; i < nr; ++i) {
      __m512 t[NP];
#pragma GCC unroll 4
      for (size_t q = 0; q < per_stage; ++q) {
        const __m512 cv = _mm512_set1_ps(gsc[i * gstride + gi0 + q]);
#pragma GCC unroll 2
        for (int v = 0; v < NP; ++v) {
          const __m512i l = _mm512_load_si512(st[q][2 * v] + i * 16);
          const __m512i h = _mm512_load_si512(st[q][2 * v + 1] + i * 16);
          const __m512i dot = _mm512_add_epi32(_mm512_slli_epi32(h, 8), l);
          const __m512 x = _mm512_mul_ps(cv, _mm512_cvtepi32_ps(dot));
          if (q == 0) {
            t[v] = first_stage ? x : _mm512_add_ps(_mm512_load_ps(d[i][v]), x);
          } else {
            t[v] = _mm512_add_ps(t[v], x);
          }
        }
      }
      if (!last_stage) {
#pragma GCC unroll 2
        for (int v = 0; v < NP; ++v) _mm512_store_ps(d[i][v], t[v]);
        continue;
      }
      const __m512 bsum = _mm512_set1_ps(bsums[i * nb + blk]);
#pragma GCC unroll 2
      for (int v = 0; v < NP; ++v) {
        const __m512 zero_point = _mm512_mul_ps(zero_term[v], bsum);
        float* o = c + i * ldc + v * 16;
        const __m512 prev = blk == 0 ? _mm512_setzero_ps() : _mm512_loadu_ps(o);
        const __m512 term = _mm512_sub_ps(_mm512_mul_ps(t[v], scale[v]), zero_point);
        _mm512_storeu_ps(o, _mm512_add_ps(prev, term));
      }
    }
  };
  const size_t last = nb * stages;
  stage_products(0, staging[0]);
  for (size_t si = 1; si < last; ++si) {
    stage_products(si, staging[si & 1]);
    sums(si - 1, staging[(si - 1) & 1]);
  }
  sums(last - 1, staging[(last - 1) & 1]);
}

}  // namespace

void split_rows(const int16_t* codes, size_t rows, size_t k, size_t kstep, uint8_t* lo, int8_t* hi) {
  for (size_t r = 0; r < 16; ++r) {
    for (size_t k0 = 0; k0 < k; k0 += kstep) {
      uint8_t* l = lo + (k0 * 16 + r * kstep);
      int8_t* h = hi + (k0 * 16 + r * kstep);
      if (r >= rows) {
        std::memset(l, 0, kstep);
        std::memset(h, 0, kstep);
        continue;
      }
      const int16_t* x = codes + r * k + k0;
      size_t i = 0;
      for (; i + 32 <= kstep; i += 32) {
        const __m512i v = _mm512_loadu_si512(x + i);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(l + i), _mm512_cvtepi16_epi8(v));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(h + i), _mm512_cvtepi16_epi8(_mm512_srai_epi16(v, 8)));
      }
      for (; i < kstep; ++i) {
        l[i] = static_cast<uint8_t>(x[i] & 0xff);
        h[i] = static_cast<int8_t>(x[i] >> 8);
      }
    }
  }
}

void u8_panel_rows(const U8PanelJob& j, const uint8_t* lo, const int8_t* hi, uint8_t* strips) {
  const size_t kstep = j.group < 64 ? j.group : 64;
  configure(kstep);
  for (size_t g = 0; g < j.panels; g += 2) {
    const size_t np = j.panels - g < 2 ? j.panels - g : 2;
    for (size_t v = 0; v < np; ++v) repack_panel(j.codes + (j.panel0 + g + v) * j.k * 16, j.k, strips + v * j.k * 16);
    for (size_t r = 0; r < j.rows; r += 16) {
      const size_t nr = j.rows - r < 16 ? j.rows - r : 16;
      float* c = j.c + r * j.ldc + g * 16;
      if (np == 2) {
        row_block<2>(j, lo, hi, j.row0 + r, nr, j.panel0 + g, strips, c, kstep);
      } else {
        row_block<1>(j, lo, hi, j.row0 + r, nr, j.panel0 + g, strips, c, kstep);
      }
    }
  }
  _tile_release();
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::amx
