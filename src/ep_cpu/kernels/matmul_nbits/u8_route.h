// The u8 prepack route: one activation row against 8-bit weights kept as
// their codes (PackedU8Weight), the zero point folded into a per-block term:
// out[r] = sum over blocks of (D_b x scale - zero-point term x block sum),
// block sum being the f32 sum of the unquantized activation over the block.
//
// f32 path: D_b = the codes times the f32 activation, the whole 16-element
// chunks in sixteen lane sums (added lane 0 to 15) and the rest in order.
// 16-bit path: the activation quantized to 16-bit codes in groups of G16,
// D_b = the grouped u8 x i16 dot of the block (groups from the block's start).
#pragma once

#include <cstdint>
#include <span>

#include "ep_cpu/kernels/matmul_nbits/act_quant.h"
#include "ep_cpu/kernels/matmul_nbits/prepack.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

struct U8RowContext {
  const PackedU8Weight& w;
  uint64_t k, block_size;
  std::span<const float> x;  // f32 path
  const I16Activation* i16;  // 16-bit path, else null
  std::span<const float> block_sums;
};

// Output rows [first, first + out.size()).
void gemv_nk_u8_rows(const U8RowContext& c, size_t first, std::span<float> out);
void gemv_nk_u8_i16_rows(const U8RowContext& c, size_t first, std::span<float> out);
// The defining scalar form of both bodies (the tiers of the 16-bit path's
// grouped dot still follow the processor).
void gemv_nk_u8_rows_scalar(const U8RowContext& c, size_t first, std::span<float> out);

void u8_prepack_route(bool int16_activation, std::span<const float> x, std::span<float> out, uint64_t k,
                      uint64_t block_size, const PackedU8Weight& w);

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
