// The int8 repack route: 4-bit weights as signed codes minus their zero
// point (Int8Weight), the activation as 8-bit codes with offset 128 per
// weight block. Output (m, n) = sum over blocks b, in order from 0, of
// (ascale[m, b] x wscale[n, b]) x f32(D - 128 x wsum[n, b]), D the exact
// u8 x i8 dot over the block's padded positions. Every tier and the AMX path
// give the same bits.
#pragma once

#include <cstdint>
#include <span>

#include "ep_cpu/kernels/matmul_nbits/act_quant.h"
#include "ep_cpu/kernels/matmul_nbits/prepack.h"
#include "ep_cpu/kernels/matmul_nbits/tuning.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

struct Int8RowContext {
  const Int8Weight& w;
  const QuantizedActivation& act;
  uint64_t n_blocks, padded, block_size;
  DotKernel tier;
};

// Output rows [first, first + out.size()) of one activation row; a tier the
// host lacks runs as the host's own.
void int8_row_body(const Int8RowContext& c, size_t first, std::span<float> out);

// One activation row over all N outputs, split by the decode row dispatch
// when `allow`.
void int8_row(const Int8RowContext& c, std::span<float> out, bool allow);

// M rows (M x K activation into M x N).
void int8_matmul(std::span<const float> a, const Int8Weight& w, std::span<float> out, uint64_t m, uint64_t k,
                 uint64_t n, uint64_t block_size, DotKernel tier);

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
