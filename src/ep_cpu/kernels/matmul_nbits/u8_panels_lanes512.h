// The 512-bit vector width of the 8-bit panel tiles: one vector is a whole
// panel of 16 outputs. Included inside an AVX-512 unit's namespace, after
// its `V`; no includes but the shared tiles.

struct W {
  using I = __m512i;
  using F = __m512;
  static constexpr int kPerPanel = 1;
  static constexpr size_t kLanes = 16;
  static constexpr bool kTailTerms = false;
  static I pair_of(const int16_t* a) {
    int32_t v;
    __builtin_memcpy(&v, a, 4);
    return _mm512_set1_epi32(v);
  }
  static I widened(const uint8_t* p) {
    return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  static F zerof() { return _mm512_setzero_ps(); }
  static F loadf(const float* p) { return _mm512_loadu_ps(p); }
  static void storef(float* p, F x) { _mm512_storeu_ps(p, x); }
  static F set1f(float x) { return _mm512_set1_ps(x); }
  static F cvtf(I x) { return _mm512_cvtepi32_ps(x); }
  static F mulf(F a, F b) { return _mm512_mul_ps(a, b); }
  static F addf(F a, F b) { return _mm512_add_ps(a, b); }
  static F subf(F a, F b) { return _mm512_sub_ps(a, b); }
};

#include "ep_cpu/kernels/matmul_nbits/u8_panels_tile.h"
