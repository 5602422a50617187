// The 8-bit column dequantizer of the block-quantized GEBP on 8-lane
// registers: four rows of eight columns per gathered word.
#include <immintrin.h>

#include <cstring>

#include "ep_cpu/kernels/matmul/quant_gebp_isa.h"

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::avx2 {

void int8_segment8(const uint8_t* data, size_t bytes_per_column, size_t n0, size_t byte0, size_t groups,
                   const float* scales, const float* zps, float* dst) {
  const __m256 s = _mm256_loadu_ps(scales);
  const __m256 z = _mm256_loadu_ps(zps);
  const __m256i byte = _mm256_set1_epi32(0xFF);
  const __m256i stride = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                            _mm256_set1_epi32(static_cast<int>(bytes_per_column)));
  const uint8_t* base = data + n0 * bytes_per_column + byte0;
  const bool gather = bytes_per_column <= 0x7FFFFFFFu / 8;
  for (size_t g = 0; g < groups; ++g) {
    __m256i words;
    if (gather) {
      words = _mm256_i32gather_epi32(reinterpret_cast<const int*>(base + 4 * g), stride, 1);
    } else {
      alignas(32) uint32_t w[8];
      for (size_t c = 0; c < 8; ++c) std::memcpy(&w[c], base + c * bytes_per_column + 4 * g, 4);
      words = _mm256_load_si256(reinterpret_cast<const __m256i*>(w));
    }
    float* d = dst + g * 4 * 16;
    for (int i = 0; i < 4; ++i) {
      const __m256i q = _mm256_and_si256(_mm256_srlv_epi32(words, _mm256_set1_epi32(8 * i)), byte);
      _mm256_storeu_ps(d + i * 16, _mm256_mul_ps(_mm256_sub_ps(_mm256_cvtepi32_ps(q), z), s));
    }
  }
}

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::avx2
