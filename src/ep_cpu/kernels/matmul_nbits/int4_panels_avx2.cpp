// The int4 panel kernels with the 256-bit pairwise multiply-adds (AVX2).
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <vector>

#include "ep_cpu/kernels/matmul_nbits/int4_panels_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2 {

namespace {

constexpr bool kVnni = false;

#include "ep_cpu/kernels/matmul_nbits/int4_panels_256.h"
#include "ep_cpu/kernels/matmul_nbits/int4_panels_tile_avx2.h"

}  // namespace

void panel_rows(const PanelWeight& w, const PanelActs& a, const PanelJob& j) {
  if (j.rows == 1) {
    one_row_any(w, a, j);
  } else {
    many_rows_avx2(w, a, j);
  }
}

void fold_zero_point_terms(const int8_t* codes, size_t blocks, int32_t* out, bool own) {
  const __m256i ones8 = _mm256_set1_epi8(1);
  for (size_t i = 0; i < blocks; ++i, codes += 32) {
    // Pair sums of 16 bits: lane 2j holds k = 4j, 4j + 1, lane 2j + 1 the
    // other two; the eight dwords then add up lane by lane.
    const __m256i p = _mm256_maddubs_epi16(ones8, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes)));
    __m128i s = _mm_add_epi16(_mm256_castsi256_si128(p), _mm256_extracti128_si256(p, 1));
    s = _mm_add_epi16(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi16(s, _mm_shuffle_epi32(s, 0xB1));
    s = _mm_sub_epi16(_mm_setzero_si128(), own ? s : _mm_slli_epi16(s, 3));
    out[i] = _mm_cvtsi128_si32(s);
  }
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2
