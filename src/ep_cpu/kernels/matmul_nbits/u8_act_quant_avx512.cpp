// The 16-bit activation quantizer of the 8-bit panels on 16 lanes, a row at a
// time. The group quantizer reduces each group's maximum across its lanes and
// divides for its scale and inverse one group after another (about 1.9 us a
// row of 4096 in groups of 32 on Zen 5); here sixteen groups' maxima are
// reduced together and divided in one vector (about 1 us, most of it the
// row's first reads). Maxima and quotients are exact either way, and the
// codes are rounded by the same steps, so codes and scales keep their bits.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/u8_act_quant_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512 {

namespace {

constexpr float kQ = 32767.0f;

// Lane g of the result is the largest lane of m[g]. Each level halves the
// vectors by pairing lanes across them, so the groups end in the lanes
// 4 (g % 4) + g / 4, put back in order by the last permute.
__m512 lane_maxima(const __m512 (&m)[16]) {
  __m512 l1[8], l2[4], l3[2];
  for (int p = 0; p < 8; ++p) {
    l1[p] = _mm512_max_ps(_mm512_shuffle_f32x4(m[2 * p], m[2 * p + 1], 0x44),
                          _mm512_shuffle_f32x4(m[2 * p], m[2 * p + 1], 0xee));
  }
  for (int p = 0; p < 4; ++p) {
    l2[p] = _mm512_max_ps(_mm512_shuffle_f32x4(l1[2 * p], l1[2 * p + 1], 0x88),
                          _mm512_shuffle_f32x4(l1[2 * p], l1[2 * p + 1], 0xdd));
  }
  for (int p = 0; p < 2; ++p) {
    l3[p] = _mm512_max_ps(_mm512_shuffle_ps(l2[2 * p], l2[2 * p + 1], 0x44),
                          _mm512_shuffle_ps(l2[2 * p], l2[2 * p + 1], 0xee));
  }
  const __m512 r = _mm512_max_ps(_mm512_shuffle_ps(l3[0], l3[1], 0x88), _mm512_shuffle_ps(l3[0], l3[1], 0xdd));
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  return _mm512_permutexvar_ps(order, r);
}

// The group quantizer's codes of 16 finite values, as 16-bit integers.
__m256i codes16(const float* src, __m512 inv) {
  const __m512 abs_mask = _mm512_castsi512_ps(_mm512_set1_epi32(0x7fffffff));
  const __m512 qv = _mm512_set1_ps(kQ);
  const __m512 y = _mm512_mul_ps(_mm512_loadu_ps(src), inv);
  const __m512 t = _mm512_roundscale_ps(y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m512 frac = _mm512_and_ps(_mm512_sub_ps(y, t), abs_mask);
  const __mmask16 up = _mm512_cmp_ps_mask(frac, _mm512_set1_ps(0.5f), _CMP_GE_OQ);
  const __m512 one = _mm512_or_ps(_mm512_set1_ps(1.0f), _mm512_andnot_ps(abs_mask, y));
  __m512 r = _mm512_mask_add_ps(t, up, t, one);
  r = _mm512_min_ps(_mm512_max_ps(r, _mm512_sub_ps(_mm512_setzero_ps(), qv)), qv);
  return _mm512_cvtepi32_epi16(_mm512_cvttps_epi32(r));
}

}  // namespace

bool quantize_i16_row(const float* src, size_t n, size_t group, int16_t* dst, float* scales) {
  const __m512 abs_mask = _mm512_castsi512_ps(_mm512_set1_epi32(0x7fffffff));
  const __m512 inf = _mm512_set1_ps(__builtin_inff());
  const size_t groups = n / group;
  for (size_t g0 = 0; g0 < groups; g0 += 16) {
    const size_t count = groups - g0 < 16 ? groups - g0 : 16;
    __m512 m[16];
    __mmask16 finite = 0xffff;
    for (size_t g = 0; g < 16; ++g) {
      __m512 v = _mm512_setzero_ps();
      if (g < count) {
        const float* p = src + (g0 + g) * group;
        for (size_t i = 0; i < group; i += 16) {
          const __m512 a = _mm512_and_ps(_mm512_loadu_ps(p + i), abs_mask);
          finite &= _mm512_cmp_ps_mask(a, inf, _CMP_LT_OQ);
          v = _mm512_max_ps(a, v);
        }
      }
      m[g] = v;
    }
    if (finite != 0xffff) return false;
    const __m512 amax = lane_maxima(m), qv = _mm512_set1_ps(kQ);
    const __mmask16 live = _cvtu32_mask16((1u << count) - 1);
    const __mmask16 zero = _mm512_cmp_ps_mask(amax, _mm512_setzero_ps(), _CMP_EQ_OQ);
    _mm512_mask_storeu_ps(scales + g0, live, _mm512_maskz_div_ps(~zero, amax, qv));
    alignas(64) float inv[16];
    _mm512_store_ps(inv, _mm512_maskz_div_ps(~zero, qv, amax));
    for (size_t g = 0; g < count; ++g) {
      const float* p = src + (g0 + g) * group;
      int16_t* d = dst + (g0 + g) * group;
      const __m512 iv = _mm512_set1_ps(inv[g]);
      if ((zero >> g) & 1) {
        for (size_t i = 0; i < group; i += 16) {
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm256_setzero_si256());
        }
        continue;
      }
      for (size_t i = 0; i < group; i += 16) _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), codes16(p + i, iv));
    }
  }
  return true;
}

// One block's sum alone waits an add's latency per element (about 1.9 us a
// row of 4096 on Zen 5); sixteen blocks' sums advance together in the lanes,
// each lane gathering its block's next element (about 1 us).
void block_sums(const float* src, size_t blocks, size_t block_size, float* sums) {
  const __m512i at = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                        _mm512_set1_epi32(static_cast<int>(block_size)));
  for (size_t b = 0; b < blocks; b += 16) {
    const __mmask16 live = _cvtu32_mask16(blocks - b < 16 ? (1u << (blocks - b)) - 1 : 0xffffu);
    const float* p = src + b * block_size;
    __m512 s = _mm512_set1_ps(-0.0f);
    for (size_t i = 0; i < block_size; ++i) {
      s = _mm512_add_ps(s, _mm512_mask_i32gather_ps(_mm512_setzero_ps(), live, at, p + i, 4));
    }
    _mm512_mask_storeu_ps(sums + b, live, s);
  }
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512
