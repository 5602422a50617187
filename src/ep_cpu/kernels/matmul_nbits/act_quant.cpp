/*
 * Cuts one activation row into consecutive runs and reduces each run to integer codes with a
 * scale, or to a plain float sum. The functions keep no state between calls, and each asks
 * use_avx512_quant() once, so a whole row goes through one implementation. The last run may be
 * shorter than the rest.
 */
#include "ep_cpu/kernels/matmul_nbits/act_quant.h"

#include <algorithm>

#include "ep_cpu/kernels/matmul_nbits/tuning.h"
#include "ep_cpu/kernels/matmul_nbits/u8_act_quant_isa.h"
#include "ep_cpu/kernels/simd_quant/simd_quant.h"
#include "ir/fault.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

QuantizedActivation quantize_activation(std::span<const float> values, uint64_t padded, uint64_t group) {
  if (group == 0) tarnel_ir::fault("activation quantizer group of 0");
  if (values.size() > padded) tarnel_ir::fault("activation longer than its padded length");
  QuantizedActivation q;
  // Rounds down, so codes past the last whole group would stay 128 without a scale; the tile
  // driver passes a multiple of the group.
  q.groups = padded / group;
  q.codes.assign(padded, 128);
  q.scales.assign(q.groups, 0.0f);
  const bool simd = use_avx512_quant();
  const uint64_t k = values.size();
  for (uint64_t i = 0; i < q.groups; ++i) {
    const uint64_t start = i * group, end = std::min(k, start + group);
    // With 40 values, padded 96 and group 32, group 1 codes 8 values and group 2 is skipped,
    // keeping its prefilled 128s and scale 0.
    if (start >= end) continue;
    const std::span<const float> src = values.subspan(start, end - start);
    const std::span<uint8_t> dst(q.codes.data() + start, end - start);
    q.scales[i] = simd ? simd_quant::quantize_block_u8_offset_avx512(src, dst)
                       : simd_quant::quantize_block_u8_offset_portable(src, dst);
  }
  return q;
}

uint64_t i16_group(uint64_t block_size) {
  // Raising a block size of 0 to 1 keeps it from making the group 0, which the caller divides by.
  return std::min({std::max<uint64_t>(block_size, 1), activation_quant_group(), kMaxI16Group});
}

I16Activation quantize_activation_i16(std::span<const float> values, uint64_t block_size) {
  I16Activation q;
  q.group = i16_group(block_size);
  const uint64_t k = values.size();
  q.codes.assign(k, 0);
  q.scales.assign((k + q.group - 1) / q.group, 0.0f);
  const bool simd = use_avx512_quant();
  for (uint64_t i = 0; i < q.scales.size(); ++i) {
    const uint64_t start = i * q.group, end = std::min(k, start + q.group);
    const std::span<const float> src = values.subspan(start, end - start);
    const std::span<int16_t> dst(q.codes.data() + start, end - start);
    q.scales[i] = simd ? simd_quant::quantize_block_i16_avx512(src, dst)
                       : simd_quant::quantize_block_i16_portable(src, dst);
  }
  return q;
}

std::vector<float> activation_block_sums(std::span<const float> values, uint64_t block_size) {
  const uint64_t k = values.size();
  std::vector<float> sums((k + block_size - 1) / block_size);
  // Each block's sum is one chain of dependent adds: a row of 4096 took about
  // 2 us that way, a share of a one-row product of some 40 us. The AVX-512
  // form runs sixteen blocks' chains side by side, each in the same order.
  uint64_t b = 0;
  // Takes only whole blocks and leaves b at the first one not done: 100 values in blocks of 32
  // give three here, and the loop below sums values 96 to 99.
  if (use_avx512_quant() && k / block_size > 0) {
    b = k / block_size;
    avx512::block_sums(values.data(), b, block_size, sums.data());
  }
  for (; b < sums.size(); ++b) {
    // Adding to -0.0 returns the other operand unchanged, even -0.0; a start of +0.0 would turn a
    // block of negative zeros positive.
    float s = -0.0f;
    for (uint64_t i = b * block_size; i < std::min(k, (b + 1) * block_size); ++i) s = s + values[i];
    sums[b] = s;
  }
  return sums;
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
