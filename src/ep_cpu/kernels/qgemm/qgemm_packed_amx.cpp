// The packed int8 GEMM on the AMX tiles: blocks of 32 rows by two panels
// (32 columns) in four accumulator tiles, each 64-deep step loading two A
// tiles (16 rows x 64 bytes) and two B tiles (one panel's 16 groups of four
// k) for four tile products, so every tile load feeds two products. The
// packed B is the tile's own layout: no reshaping between memory and tiles.
// Compiled with AMX; entered only after the run-time test, which includes the
// operating system's grant of the tile state.
// g++ 12's AVX-512 headers start several intrinsics from an uninitialised
// "undefined" vector and warn about their own code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <cstring>

#include "ep_cpu/kernels/matmul_nbits/amx_isa.h"
#include "ep_cpu/kernels/qgemm/qgemm_packed_isa.h"

namespace tarnel_ep_cpu::kernels::qgemm_native::amx {

namespace {

#include "ep_cpu/kernels/qgemm/requant512_body.h"

inline size_t lesser(size_t a, size_t b) { return a < b ? a : b; }

void configure() {
  matmul_nbits::amx::TileConfig cfg;
  std::memset(&cfg, 0, sizeof(cfg));
  cfg.palette_id = 1;
  for (int i = 0; i < 8; ++i) {
    cfg.colsb[i] = 64;
    cfg.rows[i] = 16;
  }
  // g++ 12's ldtilecfg names only the first 8 bytes of the configuration as
  // its operand, so without this the column and row stores are dropped.
  __asm__ volatile("" : : "r"(&cfg) : "memory");
  _tile_loadconfig(&cfg);
}

// Adds the 16 x 16 sums of one tile, staged in `c`, into the output with the
// zero-point terms, for the rows below r1 and the columns below n.
void finish(const PackedTask& t, const int32_t* c, size_t row, size_t col) {
  if (col >= t.n) return;
  const __mmask16 mask = t.n - col >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (t.n - col)) - 1);
  const __m512i czp = _mm512_loadu_si512(t.col_zp + col), cterm = _mm512_loadu_si512(t.col_term + col);
  const size_t rows = lesser(16, t.r1 - row);
  for (size_t r = 0; r < rows; ++r) {
    const size_t i = row + r;
    __m512i v = _mm512_loadu_si512(c + r * 16);
    v = _mm512_sub_epi32(v, _mm512_mullo_epi32(czp, _mm512_set1_epi32(t.row_sum[i])));
    v = _mm512_sub_epi32(v, _mm512_mullo_epi32(cterm, _mm512_set1_epi32(t.row_zp[i])));
    if (t.y) {
      const __m512 mult = t.col_mult ? _mm512_maskz_loadu_ps(mask, t.col_mult + col) : _mm512_set1_ps(t.row_mult[i]);
      _mm_mask_storeu_epi8(t.y + i * t.ldo + col, mask, Requant512(t.zy, t.y_signed).bytes(v, mult));
    } else {
      _mm512_mask_storeu_epi32(t.out + i * t.ldo + col, mask, v);
    }
  }
}

// RA tiles of 16 rows by RB panels.
template <int RA, int RB>
void block(const PackedTask& t, size_t row, size_t panel, int32_t* staging) {
  _tile_zero(0);
  if constexpr (RB == 2) _tile_zero(1);
  if constexpr (RA == 2) _tile_zero(2);
  if constexpr (RA == 2 && RB == 2) _tile_zero(3);
  const uint8_t* a0 = t.a + row * t.kp;  // row / 16 blocks of kp / 64 tiles
  const uint8_t* a1 = a0 + 16 * t.kp;
  const int8_t* b0 = t.b + panel * t.kp * 16;
  const int8_t* b1 = b0 + t.kp * 16;
  const size_t steps = (t.quads + 15) / 16;
  for (size_t s = 0; s < steps; ++s) {
    _tile_loadd(4, a0 + 1024 * s, 64);
    _tile_loadd(6, b0 + 1024 * s, 64);
    _tile_dpbusd(0, 4, 6);
    if constexpr (RB == 2) {
      _tile_loadd(7, b1 + 1024 * s, 64);
      _tile_dpbusd(1, 4, 7);
    }
    if constexpr (RA == 2) {
      _tile_loadd(5, a1 + 1024 * s, 64);
      _tile_dpbusd(2, 5, 6);
    }
    if constexpr (RA == 2 && RB == 2) _tile_dpbusd(3, 5, 7);
  }
  _tile_stored(0, staging, 64);
  if constexpr (RB == 2) _tile_stored(1, staging + 256, 64);
  if constexpr (RA == 2) _tile_stored(2, staging + 512, 64);
  if constexpr (RA == 2 && RB == 2) _tile_stored(3, staging + 768, 64);
  finish(t, staging, row, panel * 16);
  if constexpr (RB == 2) finish(t, staging + 256, row, panel * 16 + 16);
  if constexpr (RA == 2) {
    finish(t, staging + 512, row + 16, panel * 16);
    if constexpr (RB == 2) finish(t, staging + 768, row + 16, panel * 16 + 16);
  }
}

}  // namespace

void packed_task(const PackedTask& t) {
  alignas(64) int32_t staging[4 * 256];
  configure();
  for (size_t p = t.p0; p < t.p1; p += 2) {
    const bool two_panels = p + 2 <= t.p1;
    for (size_t row = t.r0; row < t.r1; row += 32) {
      const bool two_tiles = t.r1 - row > 16;
      if (two_tiles && two_panels) {
        block<2, 2>(t, row, p, staging);
      } else if (two_tiles) {
        block<2, 1>(t, row, p, staging);
      } else if (two_panels) {
        block<1, 2>(t, row, p, staging);
      } else {
        block<1, 1>(t, row, p, staging);
      }
    }
  }
  _tile_release();
}

}  // namespace tarnel_ep_cpu::kernels::qgemm_native::amx
