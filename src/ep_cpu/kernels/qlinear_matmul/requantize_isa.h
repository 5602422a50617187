// Raw entry of the vector requantization (qlinear_matmul.h); no inline code.
#pragma once

#include <cstddef>
#include <cstdint>

// Requires AVX2 (tarnel_ep_cpu::has_isa(IsaTier::Avx2)).
namespace tarnel_ep_cpu::kernels::qlinear_matmul::avx2 {
// dst[j] = requantize_value(acc[j], m ? m[j] : m0, zy, y_signed) for the
// first n rounded down to 8 values; returns that count.
size_t requantize_row(const int32_t* acc, const float* m, float m0, int32_t zy, bool y_signed, size_t n,
                      uint8_t* dst);
}  // namespace tarnel_ep_cpu::kernels::qlinear_matmul::avx2
