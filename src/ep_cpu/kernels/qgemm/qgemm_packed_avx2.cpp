// The A rows of the packed int8 GEMM moved to unsigned bytes and summed, 64
// bytes at a time (the sums by vpsadbw against zero). Compiled with AVX2;
// entered only after the run-time feature test.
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
