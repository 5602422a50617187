// The vector element loops of the linear quantization kernels
// (quantization_avx2.cpp, quantization_avx512.cpp). Each gives the bits of the
// scalar loop in quantization.cpp for the cases it accepts; call only when
// has_isa holds for the namespace's tier.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::quantization {

// How far ahead of the quantizing loops their input is prefetched. Their
// divisions fill the reorder window, so the loads the hardware issues on its
// own stay few and a thread streaming from memory waits on them: on the
// 8-core Xeon guest 0.72 ns an element out of cache without, 0.30 with a
// prefetch 4 KiB ahead (0.49 at 1 KiB, 0.41 at 8 KiB).
inline constexpr size_t kQuantizePrefetchFloats = 1'024;

// The address kQuantizePrefetchFloats past p, as an integer sum: it may lie
// past the input, which a prefetch may name but a pointer may not.
inline const char* prefetch_address(const float* p) {
  return reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + kQuantizePrefetchFloats * sizeof(float));
}

}  // namespace tarnel_ep_cpu::kernels::quantization

namespace tarnel_ep_cpu::kernels::quantization::avx2 {

// y[i] = float(x[i] - zero_point) * scale; |zero_point| <= 2^23, so every
// difference is exact in 32 bits and in f32.
void dequantize_i8(const int8_t* x, size_t n, int32_t zero_point, float scale, float* y);
void dequantize_u8(const uint8_t* x, size_t n, int32_t zero_point, float scale, float* y);
// y[i] = float(x[i]) * scale (a zero point of 0).
void dequantize_i32(const int32_t* x, size_t n, float scale, float* y);

// y[i] = clamp(round_ties_even(x[i] / scale) + zero_point) to the 8-bit
// range; NaN gives the zero point. zero_point lies in the output's range.
void quantize_u8(const float* x, size_t n, float scale, int32_t zero_point, uint8_t* y);
void quantize_i8(const float* x, size_t n, float scale, int32_t zero_point, int8_t* y);

}  // namespace tarnel_ep_cpu::kernels::quantization::avx2

namespace tarnel_ep_cpu::kernels::quantization::avx512 {

// As avx2::quantize_u8 and avx2::quantize_i8.
void quantize_u8(const float* x, size_t n, float scale, int32_t zero_point, uint8_t* y);
void quantize_i8(const float* x, size_t n, float scale, int32_t zero_point, int8_t* y);

}  // namespace tarnel_ep_cpu::kernels::quantization::avx512
