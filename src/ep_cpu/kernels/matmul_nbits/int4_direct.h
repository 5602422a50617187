// The int4 direct dot route: one activation row against 4-bit weights of
// block 32 without zero points (PackedInt4Weight), with exact integer block
// dots on the VNNI tiers. The activation is quantized per block to signed
// 8-bit codes; each output is the f32 sum over blocks of
// (weight scale x activation scale) x f32(exact dot of (nibble - 8) and code).
//
// The VNNI forms read the activation reordered per 32-element group (the 16
// even elements, then the 16 odd), so the weight's low and high nibbles meet
// their elements without interleaving the weights. The AVX-512 form keeps the
// nibbles unsigned and takes the zero point 8 off through per-call
// corrections: 8 x the sum of each four reordered codes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ep_cpu/kernels/matmul_nbits/prepack.h"
#include "ep_cpu/kernels/matmul_nbits/tuning.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

struct Int4DirectActivation {
  std::vector<int8_t> codes;         // P = n_blocks x 32, natural order, 0 past K
  std::vector<float> scales;         // n_blocks
  std::vector<int8_t> lanes;         // VNNI tiers: codes reordered per group
  std::vector<int32_t> corrections;  // tier 3: P / 4

  static Int4DirectActivation build(std::span<const float> x, uint64_t n_blocks, DotKernel tier);
};

// Fills out (N values) for activation row x of K values.
void int4_direct_route(std::span<const float> x, const PackedInt4Weight& w, std::span<float> out, uint64_t k,
                       DotKernel tier);

// Output rows [first, first + out.size()) on `tier` (the defining scalar form
// below tier 2).
void int4_direct_rows(const Int4DirectActivation& act, const PackedInt4Weight& w, uint64_t n_blocks,
                      DotKernel tier, size_t first, std::span<float> out);

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
