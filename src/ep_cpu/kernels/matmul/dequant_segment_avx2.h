// The column dequantizer shared by the 4-bit and 8-bit block-quantized GEBP
// on 8-lane registers: one gathered 32-bit word per column and group, whose
// codes fill 32 / Bits consecutive rows.
//
// Include only from *_avx2.cpp files (compiled with AVX2 and FMA).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::avx2::dequant {

// Eight Bits-wide columns n0..n0+7 of one block segment: for g < groups, the
// little-endian word at data + (n0 + c)*bytes_per_column + byte0 + 4g holds
// rows R g .. R g + R - 1 of column c (R = 32 / Bits, row i in bits
// Bits i ..); row R g + i, slot c of dst (row stride 16) =
// (code - zps[c]) * scales[c].
template <int Bits>
[[gnu::always_inline]] inline void segment8(const uint8_t* data, size_t bytes_per_column, size_t n0, size_t byte0,
                                            size_t groups, const float* scales, const float* zps, float* dst) {
  constexpr int kRows = 32 / Bits;
  const __m256 s = _mm256_loadu_ps(scales);
  const __m256 z = _mm256_loadu_ps(zps);
  const __m256i code = _mm256_set1_epi32((1 << Bits) - 1);
  const __m256i stride = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                            _mm256_set1_epi32(static_cast<int>(bytes_per_column)));
  const uint8_t* base = data + n0 * bytes_per_column + byte0;
  // Offsets past what a 32-bit gather index holds are read word by word.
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
    float* d = dst + g * kRows * 16;
    for (int i = 0; i < kRows; ++i) {
      const __m256i q = _mm256_and_si256(_mm256_srlv_epi32(words, _mm256_set1_epi32(Bits * i)), code);
      _mm256_storeu_ps(d + i * 16, _mm256_mul_ps(_mm256_sub_ps(_mm256_cvtepi32_ps(q), z), s));
    }
  }
}

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::avx2::dequant
