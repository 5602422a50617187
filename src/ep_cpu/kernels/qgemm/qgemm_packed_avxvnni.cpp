// The packed int8 GEMM on AVX-VNNI: one 256-bit vpdpbusd adds four k of
// eight columns (half a panel) for one row. Blocks of up to four rows by one
// panel keep eight accumulators: with the two B halves and the broadcast, a
// wider block would not fit the sixteen registers. Compiled with AVX-VNNI; entered only after
// the run-time feature test.
#include <immintrin.h>

#include <cstring>

#include "ep_cpu/kernels/qgemm/qgemm_packed_isa.h"

namespace tarnel_ep_cpu::kernels::qgemm_native::avxvnni {

namespace {

#include "ep_cpu/kernels/qgemm/requant256_body.h"

inline size_t lesser(size_t a, size_t b) { return a < b ? a : b; }

inline __m256i broadcast4(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm256_set1_epi32(v);
}

template <int R, int G>
void block(const PackedTask& t, size_t row, size_t panel) {
  __m256i acc[R][2 * G];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int h = 0; h < 2 * G; ++h) acc[r][h] = _mm256_setzero_si256();
  const int8_t* bp = t.b + panel * t.kp * 16;
  const uint8_t* ap = t.a + row * t.lda;
  for (size_t q = 0; q < t.quads; ++q) {
    __m256i bv[2 * G];
#pragma GCC unroll 8
    for (int h = 0; h < 2 * G; ++h)
      bv[h] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bp + (h / 2) * t.kp * 16 + q * 64 + (h % 2) * 32));
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m256i av = broadcast4(ap + r * t.lda + 4 * q);
#pragma GCC unroll 8
      for (int h = 0; h < 2 * G; ++h) acc[r][h] = _mm256_dpbusd_avx_epi32(acc[r][h], av, bv[h]);
    }
  }
#pragma GCC unroll 8
  for (int h = 0; h < 2 * G; ++h) {
    const size_t col = panel * 16 + h * 8;
    if (col >= t.n) break;
    const __m256i czp = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.col_zp + col));
    const __m256i cterm = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.col_term + col));
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const size_t i = row + r;
      __m256i v = _mm256_sub_epi32(acc[r][h], _mm256_mullo_epi32(czp, _mm256_set1_epi32(t.row_sum[i])));
      v = _mm256_sub_epi32(v, _mm256_mullo_epi32(cterm, _mm256_set1_epi32(t.row_zp[i])));
      const size_t cols = lesser(8, t.n - col);
      store_eight(t, i, col, cols, v);
    }
  }
}

template <int R>
void rows(const PackedTask& t, size_t row) {
  for (size_t p = t.p0; p < t.p1; ++p) block<R, 1>(t, row, p);
}

}  // namespace

void packed_task(const PackedTask& t) {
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

}  // namespace tarnel_ep_cpu::kernels::qgemm_native::avxvnni
