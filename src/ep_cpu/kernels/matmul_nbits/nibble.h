// The nibble activation route: up to 64 activation rows against 4-bit
// weights (PackedNBitsWeight, zero points allowed) with 16-bit multiply-adds,
// for AVX2 hosts without a VNNI tier. Each row is quantized per weight block
// to 8-bit codes kept as 16-bit values in nibble order: within each group of
// G elements (32, or 16 for block 16) the even elements, then the odd ones,
// so a weight byte's low nibble meets the first half and its high nibble the
// second. Block b adds p x f32(d - zp x block_sum), p = activation scale x
// weight scale, d the exact dot of the unsigned nibbles and the codes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ep_cpu/kernels/matmul_nbits/prepack.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

namespace int4_nibble {
// Block size at least 16, a power of two, and AVX2.
bool supported(uint64_t block_size);
}  // namespace int4_nibble

struct NibbleActivation {
  std::vector<int16_t> values;     // P, nibble order, 0 past K
  std::vector<int32_t> block_sums; // n_blocks: sum of the block's codes
  std::vector<float> scales;       // n_blocks

  NibbleActivation(std::span<const float> x, uint64_t padded, uint64_t block_size);
};

struct NibbleContext {
  const PackedNBitsWeight& w;
  const NibbleActivation& act;
  uint64_t n_blocks, block_size;
};

// Output rows [first, first + out.size()): the AVX2 form when the processor
// has it, else the portable form.
void int4_nibble_rows(const NibbleContext& c, size_t first, std::span<float> out);
// The portable form: blocks one at a time, a block with p exactly 0 skipped.
void int4_nibble_rows_portable(const NibbleContext& c, size_t first, std::span<float> out);

void int4_nibble_route(std::span<const float> a, const PackedNBitsWeight& w, std::span<float> out, uint64_t m,
                       uint64_t k, uint64_t n, uint64_t block_size);

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
