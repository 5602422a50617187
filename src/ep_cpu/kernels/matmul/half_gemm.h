// General matrix product of 16-bit float operands (Float16 or BFloat16 bit
// patterns) with f32 accumulation into an f32 result:
// out[M, N] = A[M, K] x B[K, N] for strided A and B.
//
// Every output value is ((0 + P1) + P2) + ... where Pb is the partial sum of
// K block b (128 products in ascending k); the micro-kernel tiers (AVX2+FMA,
// AVX2, scalar) differ only in fused versus separate multiply and add.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ir/dtype.h"

namespace tarnel_ep_cpu::kernels::half_gemm {

using tarnel_ir::DataType;

inline constexpr size_t kKBlock = 128;
inline constexpr size_t kNBlock = 64;

// A(i, k) = a[i*a_row_stride + k*a_col_stride], B(k, j) =
// b[k*b_row_stride + j*b_col_stride]; `type` is Float16 or BFloat16 (anything
// else is a fault). out is dense row-major with row stride N and must hold
// M*N values: the whole slice is zeroed, then the plain product written (so
// K = 0 gives zeros); M = 0 or N = 0 touches nothing. Operands too short for
// the shapes are a fault. Large products run in row blocks on the general
// pool.
void gemm(DataType type, std::span<const uint16_t> a, size_t a_row_stride, size_t a_col_stride,
          std::span<const uint16_t> b, size_t b_row_stride, size_t b_col_stride, std::span<float> out, size_t M,
          size_t K, size_t N);

// Widens min(src.size(), dst.size()) values exactly (vector paths when the
// CPU has them; a NaN stays a NaN).
void widen_contiguous(DataType type, std::span<const uint16_t> src, std::span<float> dst);

// Vector widening of a contiguous run; dst holds at least src.size() values.
// f16 requires F16C and AVX2, bf16 requires AVX2.
void widen_f16_x86(std::span<const uint16_t> src, std::span<float> dst);
void widen_bf16_x86(std::span<const uint16_t> src, std::span<float> dst);

// Parallel row-block height for M rows on a pool of T workers.
size_t parallel_block_height(size_t M, size_t T);

}  // namespace tarnel_ep_cpu::kernels::half_gemm
