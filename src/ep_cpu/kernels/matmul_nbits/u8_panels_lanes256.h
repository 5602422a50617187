// The 256-bit vector width of the 8-bit panel tiles: a panel of 16 outputs is
// two vectors of 8, the low and the high 16 bytes of each k pair's 32, so the
// 512-bit panels serve unchanged. Included inside an AVX2 or AVX-VNNI unit's
// namespace, after its `V`; no includes but the shared tiles.

struct W {
  using I = __m256i;
  using F = __m256;
  static constexpr int kPerPanel = 2;
  static constexpr size_t kLanes = 8;
  static I pair_of(const int16_t* a) {
    int32_t v;
    __builtin_memcpy(&v, a, 4);
    return _mm256_set1_epi32(v);
  }
  static I widened(const uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static F zerof() { return _mm256_setzero_ps(); }
  static F loadf(const float* p) { return _mm256_loadu_ps(p); }
  static void storef(float* p, F x) { _mm256_storeu_ps(p, x); }
  static F set1f(float x) { return _mm256_set1_ps(x); }
  static F cvtf(I x) { return _mm256_cvtepi32_ps(x); }
  static F mulf(F a, F b) { return _mm256_mul_ps(a, b); }
  static F addf(F a, F b) { return _mm256_add_ps(a, b); }
  static F subf(F a, F b) { return _mm256_sub_ps(a, b); }
  // The 8 zero points at zp + at as f32; 128 each without zero points.
  static F zero_points(const uint8_t* zp, size_t at) {
    if (zp == nullptr) return _mm256_set1_ps(128.0f);
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(zp + at))));
  }
};

#include "ep_cpu/kernels/matmul_nbits/u8_panels_tile.h"
