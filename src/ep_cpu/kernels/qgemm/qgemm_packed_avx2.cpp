// The A rows of the packed int8 GEMM moved to unsigned bytes and summed, 32
// bytes at a time (the sums by vpsadbw against zero). Compiled with AVX2;
// entered only after the run-time feature test.
#include <immintrin.h>

#include "ep_cpu/kernels/qgemm/qgemm_packed_isa.h"

namespace tarnel_ep_cpu::kernels::qgemm_native::avx2 {

uint32_t flip_row(const uint8_t* src, size_t K, uint8_t flip, uint8_t* dst) {
  const __m256i f = _mm256_set1_epi8(static_cast<char>(flip)), zero = _mm256_setzero_si256();
  __m256i sums = zero;
  size_t k = 0;
  for (; k + 32 <= K; k += 32) {
    const __m256i v = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k)), f);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k), v);
    sums = _mm256_add_epi64(sums, _mm256_sad_epu8(v, zero));
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
  uint64_t s = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; k < K; ++k) {
    dst[k] = src[k] ^ flip;
    s += dst[k];
  }
  return static_cast<uint32_t>(s);
}

}  // namespace tarnel_ep_cpu::kernels::qgemm_native::avx2
