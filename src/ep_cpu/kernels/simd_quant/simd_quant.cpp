/*
 * Portable block quantizers, and the length-checked entries to the AVX-512 ones. One template
 * finds the largest magnitude of the block, derives the scale and its inverse from it and then
 * writes the codes; thin wrappers fix the element type, Q and the offset. The AVX-512 entries do
 * not probe the CPU themselves, so have_avx512_quant() has to be asked before them.
 */
#include "ep_cpu/kernels/simd_quant/simd_quant.h"

#include <cmath>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/simd_quant/simd_quant_isa.h"
#include "ir/fault.h"

namespace tarnel_ep_cpu::kernels::simd_quant {

namespace {

template <class T, int Q, int Offset>
float quantize_portable(std::span<const float> src, std::span<T> dst) {
  if (dst.size() != src.size()) tarnel_ir::fault("quantizer destination differs in length from its source");
  float amax = 0.0f;
  for (const float x : src) {
    const float m = std::fabs(x);
    if (m > amax) amax = m;  // a NaN never compares greater
  }
  // Leaves before the divisions, since Q / 0 would make inv infinite.
  if (amax == 0.0f) {
    for (T& d : dst) d = static_cast<T>(Offset);
    return 0.0f;
  }
  const float scale = amax / static_cast<float>(Q);
  const float inv = static_cast<float>(Q) / amax;
  for (size_t i = 0; i < src.size(); ++i) {
    const float r = std::round(src[i] * inv);
    int q = 0;
    // The clamp precedes the cast because converting a float beyond the int range is undefined.
    // With Q 127 and amax 2, inv is 63.5, so 1.0 rounds to 64 and is stored as 192 at offset 128.
    if (!std::isnan(r)) q = r >= static_cast<float>(Q) ? Q : r <= -static_cast<float>(Q) ? -Q : static_cast<int>(r);
    dst[i] = static_cast<T>(q + Offset);
  }
  return scale;
}

}  // namespace

bool have_avx512_quant() {
  static const bool supported = has_isa(IsaTier::Avx512);
  return supported;
}

float quantize_block_i8_portable(std::span<const float> src, std::span<int8_t> dst) {
  return quantize_portable<int8_t, 127, 0>(src, dst);
}
float quantize_block_i16_portable(std::span<const float> src, std::span<int16_t> dst) {
  return quantize_portable<int16_t, 32767, 0>(src, dst);
}
float quantize_block_u8_offset_portable(std::span<const float> src, std::span<uint8_t> dst) {
  return quantize_portable<uint8_t, 127, 128>(src, dst);
}

float quantize_block_i8_avx512(std::span<const float> src, std::span<int8_t> dst) {
  // The raw entry takes one count for both pointers, so a shorter destination would be overrun.
  if (dst.size() != src.size()) tarnel_ir::fault("quantizer destination differs in length from its source");
  return avx512::quantize_i8(src.data(), src.size(), dst.data());
}
float quantize_block_i16_avx512(std::span<const float> src, std::span<int16_t> dst) {
  if (dst.size() != src.size()) tarnel_ir::fault("quantizer destination differs in length from its source");
  return avx512::quantize_i16(src.data(), src.size(), dst.data());
}
float quantize_block_u8_offset_avx512(std::span<const float> src, std::span<uint8_t> dst) {
  if (dst.size() != src.size()) tarnel_ir::fault("quantizer destination differs in length from its source");
  return avx512::quantize_u8_offset(src.data(), src.size(), dst.data());
}

}  // namespace tarnel_ep_cpu::kernels::simd_quant
