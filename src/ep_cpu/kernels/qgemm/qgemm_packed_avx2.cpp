// The packed int8 GEMM on AVX2 (without a dot-product instruction), and the
// A rows of every engine moved to unsigned bytes and summed, 64 bytes at a
// time (the sums by vpsadbw against zero). Compiled with AVX2; entered only
// after the run-time feature test.
#include <immintrin.h>

#include <cstring>

#include "ep_cpu/kernels/qgemm/qgemm_packed_isa.h"

namespace tarnel_ep_cpu::kernels::qgemm_native::avx2 {

uint32_t flip_row(const uint8_t* src, size_t K, uint8_t flip, uint8_t* dst, size_t chunk_stride, size_t length) {
  const __m256i f = _mm256_set1_epi8(static_cast<char>(flip)), zero = _mm256_setzero_si256();
  __m256i sums = zero;
  for (size_t k = 0; k < length; k += 64) {
    __m256i v[2];
    if (k + 64 <= K) {
      v[0] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k));
      v[1] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k + 32));
    } else {
      // The row's tail, zeros after it.
      alignas(32) uint8_t tail[64] = {};
      if (k < K) std::memcpy(tail, src + k, K - k);
      for (size_t e = K > k ? K - k : 0; e < 64; ++e) tail[e] = flip;  // flipped to 0 below
      v[0] = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
      v[1] = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail + 32));
    }
    uint8_t* d = dst + k / 64 * chunk_stride;
    for (int h = 0; h < 2; ++h) {
      const __m256i x = _mm256_xor_si256(v[h], f);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32 * h), x);
      sums = _mm256_add_epi64(sums, _mm256_sad_epu8(x, zero));
    }
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
  return static_cast<uint32_t>(lanes[0] + lanes[1] + lanes[2] + lanes[3]);
}

}  // namespace tarnel_ep_cpu::kernels::qgemm_native::avx2

namespace tarnel_ep_cpu::kernels::qgemm_native::avx2 {

namespace {

#include "ep_cpu/kernels/qgemm/requant256_body.h"

inline size_t lesser(size_t a, size_t b) { return a < b ? a : b; }

// Four A bytes as 16-bit values, repeated over the register.
inline __m256i broadcast4x16(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm256_broadcastq_epi64(_mm_cvtepu8_epi16(_mm_cvtsi32_si128(v)));
}

// R rows (up to three) by one panel. B bytes widen to 16 bits, four columns of four k to a
// register, and vpmaddwd adds two k at a time into 32-bit lanes exactly (no
// 16-bit saturation, unlike vpmaddubsw): each column keeps two partial sums,
// added pairwise at the end.
template <int R>
void block(const PackedTask& t, size_t row, size_t panel) {
  __m256i acc[R][4];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) acc[r][c] = _mm256_setzero_si256();
  const int8_t* bp = t.b + panel * t.kp * 16;
  const uint8_t* ap = t.a + row * t.lda;
  for (size_t q = 0; q < t.quads; ++q) {
    __m256i av[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) av[r] = broadcast4x16(ap + r * t.lda + 4 * q);
    // One B register at a time: with three rows the twelve sums, three A
    // registers and it fill the sixteen.
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      const __m256i bv = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bp + q * 64 + 16 * c)));
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) acc[r][c] = _mm256_add_epi32(acc[r][c], _mm256_madd_epi16(bv, av[r]));
    }
  }
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
    const size_t col = panel * 16 + h * 8;
    if (col >= t.n) break;
    const size_t cols = lesser(8, t.n - col);
    const __m256i czp = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.col_zp + col));
    const __m256i cterm = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.col_term + col));
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const size_t i = row + r;
      // Columns 0-1 and 4-5 of the two registers, then 2-3 and 6-7.
      __m256i v = _mm256_permute4x64_epi64(_mm256_hadd_epi32(acc[r][2 * h], acc[r][2 * h + 1]), 0xD8);
      v = _mm256_sub_epi32(v, _mm256_mullo_epi32(czp, _mm256_set1_epi32(t.row_sum[i])));
      v = _mm256_sub_epi32(v, _mm256_mullo_epi32(cterm, _mm256_set1_epi32(t.row_zp[i])));
      store_eight(t, i, col, cols, v);
    }
  }
}

}  // namespace

void packed_task(const PackedTask& t) {
  // Panels outer: a group of four stays in the cache for every row.
  for (size_t p0 = t.p0; p0 < t.p1; p0 += 4) {
    const size_t p1 = lesser(t.p1, p0 + 4);
    for (size_t row = t.r0; row < t.r1; row += 3) {
      for (size_t p = p0; p < p1; ++p) {
        switch (lesser(3, t.r1 - row)) {
          case 1: block<1>(t, row, p); break;
          case 2: block<2>(t, row, p); break;
          default: block<3>(t, row, p); break;
        }
      }
    }
  }
}

}  // namespace tarnel_ep_cpu::kernels::qgemm_native::avx2
