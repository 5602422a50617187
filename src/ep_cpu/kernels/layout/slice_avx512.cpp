// Slice's every-other-element body: two source vectors, one permute that
// keeps their even lanes, one store. Compiled with AVX-512 F/BW/VL/DQ;
// entered only after the run-time feature test. The tail runs under lane
// masks, which never touch the bytes past the last selected element.
// g++ 12's AVX-512 intrinsic headers start some results from an undefined
// register, which its flow analysis reports as used before set.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "ep_cpu/kernels/layout/slice_isa.h"

namespace tarnel_ep_cpu::kernels::slice::avx512 {

namespace {

// Lanes of the source pair that vector lane k takes: 2k (the second source
// from lane 16 or 32 on, as the permute numbers them).
__m512i even_lanes_32() {
  return _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
}
__m512i even_lanes_16() {
  return _mm512_set_epi16(62, 60, 58, 56, 54, 52, 50, 48, 46, 44, 42, 40, 38, 36, 34, 32, 30, 28, 26, 24, 22, 20, 18,
                          16, 14, 12, 10, 8, 6, 4, 2, 0);
}

// A mask of the low `n` of 64 lanes.
__mmask64 low_lanes(uint64_t n) { return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1; }

void every_other_4(const uint8_t* in, uint64_t n, uint8_t* out) {
  const __m512i idx = even_lanes_32();
  uint64_t k = 0;
  // A whole block reads source 2k..2k+31, all at or before the last selected
  // element 2 (n - 1) only while k + 16 < n.
  for (; k + 16 < n; k += 16) {
    const __m512 lo = _mm512_loadu_ps(in + 8 * k), hi = _mm512_loadu_ps(in + 8 * k + 64);
    _mm512_storeu_ps(out + 4 * k, _mm512_permutex2var_ps(lo, idx, hi));
  }
  // The last block: source lanes up to 2 (n - 1) only.
  for (; k < n; k += 16) {
    const uint64_t src = 2 * (n - k) - 1;  // source elements still selected or between
    const auto m_lo = static_cast<__mmask16>(low_lanes(src));
    const auto m_hi = static_cast<__mmask16>(low_lanes(src > 16 ? src - 16 : 0));
    const __m512 lo = _mm512_maskz_loadu_ps(m_lo, in + 8 * k);
    const __m512 hi = _mm512_maskz_loadu_ps(m_hi, in + 8 * k + 64);
    const uint64_t left = n - k;
    _mm512_mask_storeu_ps(out + 4 * k, static_cast<__mmask16>(low_lanes(left)), _mm512_permutex2var_ps(lo, idx, hi));
  }
}

void every_other_2(const uint8_t* in, uint64_t n, uint8_t* out) {
  const __m512i idx = even_lanes_16();
  uint64_t k = 0;
  for (; k + 32 < n; k += 32) {
    const __m512i lo = _mm512_loadu_si512(in + 4 * k), hi = _mm512_loadu_si512(in + 4 * k + 64);
    _mm512_storeu_si512(out + 2 * k, _mm512_permutex2var_epi16(lo, idx, hi));
  }
  for (; k < n; k += 32) {
    const uint64_t src = 2 * (n - k) - 1;
    const auto m_lo = static_cast<__mmask32>(low_lanes(src));
    const auto m_hi = static_cast<__mmask32>(low_lanes(src > 32 ? src - 32 : 0));
    const __m512i lo = _mm512_maskz_loadu_epi16(m_lo, in + 4 * k);
    const __m512i hi = _mm512_maskz_loadu_epi16(m_hi, in + 4 * k + 64);
    const uint64_t left = n - k;
    _mm512_mask_storeu_epi16(out + 2 * k, static_cast<__mmask32>(low_lanes(left)),
                             _mm512_permutex2var_epi16(lo, idx, hi));
  }
}

}  // namespace

void every_other(uint64_t width, const uint8_t* in, uint64_t n, uint8_t* out) {
  if (width == 4) {
    every_other_4(in, n, out);
  } else {
    every_other_2(in, n, out);
  }
}

}  // namespace tarnel_ep_cpu::kernels::slice::avx512
