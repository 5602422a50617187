// The packed int8 GEMM on AVX-512 VNNI: one vpdpbusd adds four k of sixteen
// columns (one panel) for one row. Blocks of up to four rows by four panels
// keep sixteen accumulators, so each B load feeds four rows and each row's
// broadcast four panels. Compiled with AVX-512 VNNI; entered only after the
// run-time feature test.
// g++ 12's AVX-512 headers start several intrinsics from an uninitialised
// "undefined" vector and warn about their own code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <cstring>

#include "ep_cpu/kernels/qgemm/qgemm_packed_isa.h"

namespace tarnel_ep_cpu::kernels::qgemm_native::avx512vnni {

namespace {

#include "ep_cpu/kernels/qgemm/requant512_body.h"

inline size_t lesser(size_t a, size_t b) { return a < b ? a : b; }

inline __m512i broadcast4(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm512_set1_epi32(v);
}

// Sixteen results of row i from column col (those under the mask).
inline void store16(const PackedTask& t, size_t i, size_t col, __mmask16 mask, __m512i v) {
  if (t.y) {
    const __m512 mult = t.col_mult ? _mm512_maskz_loadu_ps(mask, t.col_mult + col) : _mm512_set1_ps(t.row_mult[i]);
    _mm_mask_storeu_epi8(t.y + i * t.ldo + col, mask, Requant512(t.zy, t.y_signed).bytes(v, mult));
  } else {
    _mm512_mask_storeu_epi32(t.out + i * t.ldo + col, mask, v);
  }
}

template <int R, int G>
void block(const PackedTask& t, size_t row, size_t panel) {
  __m512i acc[R][G];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) acc[r][g] = _mm512_setzero_si512();
  const int8_t* bp = t.b + panel * t.kp * 16;
  const uint8_t* ap = t.a + row * t.lda;
  for (size_t q = 0; q < t.quads; ++q) {
    __m512i bv[G];
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) bv[g] = _mm512_loadu_si512(bp + g * t.kp * 16 + q * 64);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512i av = broadcast4(ap + r * t.lda + 4 * q);
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) acc[r][g] = _mm512_dpbusd_epi32(acc[r][g], av, bv[g]);
    }
  }
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) {
    const size_t col = (panel + g) * 16;
    if (col >= t.n) break;
    const __mmask16 mask = t.n - col >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (t.n - col)) - 1);
    const __m512i czp = _mm512_loadu_si512(t.col_zp + col), cterm = _mm512_loadu_si512(t.col_term + col);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const size_t i = row + r;
      __m512i v = _mm512_sub_epi32(acc[r][g], _mm512_mullo_epi32(czp, _mm512_set1_epi32(t.row_sum[i])));
      v = _mm512_sub_epi32(v, _mm512_mullo_epi32(cterm, _mm512_set1_epi32(t.row_zp[i])));
      store16(t, i, col, mask, v);
    }
  }
}

template <int R>
void rows(const PackedTask& t, size_t row) {
  size_t p = t.p0;
  for (; p + 4 <= t.p1; p += 4) block<R, 4>(t, row, p);
  switch (t.p1 - p) {
    case 3: block<R, 3>(t, row, p); break;
    case 2: block<R, 2>(t, row, p); break;
    case 1: block<R, 1>(t, row, p); break;
    default: break;
  }
}

}  // namespace

void packed_task(const PackedTask& t) {
  // Panels outer: a group of four panels stays in the cache for every row.
  for (size_t p0 = t.p0; p0 < t.p1; p0 += 4) {
    PackedTask s = t;
    s.p0 = p0;
    s.p1 = lesser(t.p1, p0 + 4);
    for (size_t row = t.r0; row < t.r1; row += 4) {
      switch (lesser(4, t.r1 - row)) {
        case 1: rows<1>(s, row); break;
        case 2: rows<2>(s, row); break;
        case 3: rows<3>(s, row); break;
        default: rows<4>(s, row); break;
      }
    }
  }
}

}  // namespace tarnel_ep_cpu::kernels::qgemm_native::avx512vnni
