// The 16-bit activation quantizer on 8 lanes. Codes and scale are the
// portable form's: the largest magnitude skips NaNs, each value is rounded
// half away from zero (the truncation plus one step away when the dropped
// fraction, exact, reaches a half), clamped to +-32767, and a NaN gives 0.
#include <immintrin.h>

#include <cmath>

#include "ep_cpu/kernels/matmul_nbits/u8_act_quant_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2 {

namespace {

constexpr float kQ = 32767.0f;

int16_t code_of(float x, float inv) {
  const float r = std::round(x * inv);
  if (std::isnan(r)) return 0;
  return static_cast<int16_t>(r >= kQ ? kQ : r <= -kQ ? -kQ : r);
}

}  // namespace

float quantize_i16_group(const float* src, size_t n, int16_t* dst) {
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 vmax = _mm256_setzero_ps();
  size_t i = 0;
  // The lane maximum keeps its second operand when the first is a NaN.
  for (; i + 8 <= n; i += 8) vmax = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(src + i), abs_mask), vmax);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, vmax);
  float amax = 0.0f;
  for (const float m : lanes) {
    if (m > amax) amax = m;
  }
  for (; i < n; ++i) {
    const float m = std::fabs(src[i]);
    if (m > amax) amax = m;
  }
  if (amax == 0.0f) {
    for (size_t j = 0; j < n; ++j) dst[j] = 0;
    return 0.0f;
  }
  const float scale = amax / kQ, inv = kQ / amax;
  const __m256 vinv = _mm256_set1_ps(inv), half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f);
  const __m256 sign_mask = _mm256_set1_ps(-0.0f), hi = _mm256_set1_ps(kQ), lo = _mm256_set1_ps(-kQ);
  auto codes8 = [&](const float* p) {
    const __m256 y = _mm256_mul_ps(_mm256_loadu_ps(p), vinv);
    const __m256 t = _mm256_round_ps(y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256 away = _mm256_cmp_ps(_mm256_and_ps(_mm256_sub_ps(y, t), abs_mask), half, _CMP_GE_OQ);
    const __m256 step = _mm256_and_ps(away, _mm256_or_ps(_mm256_and_ps(y, sign_mask), one));
    const __m256 r = _mm256_add_ps(t, step);
    const __m256 clamped = _mm256_min_ps(_mm256_max_ps(r, lo), hi);
    const __m256 kept = _mm256_andnot_ps(_mm256_cmp_ps(r, r, _CMP_UNORD_Q), clamped);
    return _mm256_cvttps_epi32(kept);
  };
  size_t j = 0;
  for (; j + 16 <= n; j += 16) {
    const __m256i packed = _mm256_packs_epi32(codes8(src + j), codes8(src + j + 8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + j), _mm256_permute4x64_epi64(packed, 0xd8));
  }
  for (; j < n; ++j) dst[j] = code_of(src[j], inv);
  return scale;
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx2
