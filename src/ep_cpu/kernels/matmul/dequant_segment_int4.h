// The 4-bit strip dequantizer of the block-quantized GEBP, written once for
// both register widths: one gathered 32-bit word per column and eight rows,
// the block's scales and zero points loaded from the caller's table when the
// rows cross into a new block instead of being fetched per segment.
//
// Include only from *_avx2.cpp and *_avx512.cpp files.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::strips {

// V gives the vector type of `Lanes` columns: Int, Float, the gather, the
// shift and the conversion.
template <class V>
[[gnu::always_inline]] inline void int4_strip(const uint8_t* data, size_t bytes_per_column, size_t n0, size_t k0,
                                              size_t rows, size_t block_size, const float* scales, const float* zps,
                                              float* dst) {
  constexpr size_t kLanes = V::kLanes;
  const uint8_t* base = data + n0 * bytes_per_column;
  // Offsets past what a 32-bit gather index holds are read word by word.
  const bool gather = bytes_per_column <= 0x7FFFFFFFu / kLanes;
  const typename V::Int index = V::column_offsets(bytes_per_column);
  const typename V::Int code = V::splat(15);
  const size_t b0 = k0 / block_size;
  for (size_t t = 0; t < rows;) {
    const size_t b = (k0 + t) / block_size;
    const size_t end = std::min(rows, (b + 1) * block_size - k0);
    const typename V::Float s = V::load(scales + (b - b0) * 16);
    const typename V::Float z = V::load(zps + (b - b0) * 16);
    for (; t < end; t += 8) {
      const uint8_t* at = base + (k0 + t) / 2;
      typename V::Int words;
      if (gather) {
        words = V::gather(at, index);
      } else {
        alignas(64) uint32_t w[kLanes];
        for (size_t c = 0; c < kLanes; ++c) std::memcpy(&w[c], at + c * bytes_per_column, 4);
        words = V::load_int(w);
      }
      float* d = dst + t * 16;
      V::template row<0>(words, code, z, s, d);
      V::template row<1>(words, code, z, s, d + 16);
      V::template row<2>(words, code, z, s, d + 32);
      V::template row<3>(words, code, z, s, d + 48);
      V::template row<4>(words, code, z, s, d + 64);
      V::template row<5>(words, code, z, s, d + 80);
      V::template row<6>(words, code, z, s, d + 96);
      V::template row<7>(words, code, z, s, d + 112);
    }
  }
}

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::strips
