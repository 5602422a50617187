// The borrowed 4-bit affine route: 4-bit weights with accuracy level 0 read
// in place from the operator's inputs on every execution (codes, scales and
// zero points are never copied, widened ahead or cached), so it serves
// changing weights as well as constants.
//
// out[m, n] = bias[n] + sum over blocks b of scale[n, b] x (sum over the
// block's elements of code x A[m, k] - zp[n, b] x (sum of A[m, k] over the
// block)): the zero point is applied through the activation's block sums,
// one multiply-add per block. Three bodies:
//   - decode: one output row at a time, the block dot scalar or SIMD;
//   - n-block: four output rows per pass over one activation row (AVX2),
//     eight on AVX-512;
//   - prefill: four activation rows per pass over one weight row (AVX2), or
//     over eight weight rows on AVX-512 (each code widened once for the four
//     rows), output columns split over the threads; the n-block and prefill
//     bodies give each output the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ep_cpu/kernels/matmul/borrowed_scales.h"
#include "ep_cpu/kernels/matmul_nbits/tuning.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

struct BorrowedInt4Operands {
  std::span<const float> a;                             // M x K
  std::span<const uint8_t> b;                           // N x k_blocks x block_size / 2
  BorrowedScales scales;                                // N x k_blocks
  std::optional<std::span<const uint8_t>> zero_points;  // N x ceil(k_blocks / 2)
  std::optional<std::span<const float>> bias;           // N
  std::span<float> out;                                 // M x N, every element written once
  size_t m = 0, k = 0, n = 0, block_size = 0;
  DotKernel tier = DotKernel::Scalar;
};

enum class BorrowedBody : uint8_t { Decode, NBlock, Prefill };

// Prefill from two rows up and n-block for any row count, both on a tier
// above scalar with a block size that is a multiple of 32, when their
// switches (ZENDRA_CPU_MM_INT4_PREFILL, ZENDRA_CPU_MM_INT4_NBLK, read on every
// call) are on; decode otherwise.
BorrowedBody borrowed_body(size_t m, DotKernel tier, size_t block_size);

// The whole product with the body borrowed_body chooses.
void borrowed_int4_route(const BorrowedInt4Operands& op);

// One body; `simd` lets full blocks of the decode body use the vector block
// dot (the ZENDRA_CPU_DISABLE_INT4_SIMD setting in the route).
void borrowed_int4_run(const BorrowedInt4Operands& op, BorrowedBody body, bool simd);

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
