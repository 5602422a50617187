// The portable f32 GEMM: C[M, N] = A[M, K] x B[K, N], all dense row-major.
//
// Each C value is 0 plus one partial sum per 256-deep K block, added in block
// order; each partial sum runs in k order with a separate multiply and add.
// The result therefore does not depend on the worker count or the partition,
// which makes this engine the oracle of the vector engines' tests.
#pragma once

#include <cstddef>
#include <span>

namespace tarnel_ep_cpu::kernels::matmul {

inline constexpr size_t kGenericKBlock = 256;
inline constexpr size_t kGenericRowBlockCap = 64;

// Sequential kernel for `rows` rows: zeroes all of c, then accumulates
// A[rows, K] x B[K, N] into it. Short operands are a contract fault.
void gemm_block(std::span<const float> a, std::span<const float> b, std::span<float> c, size_t rows, size_t K,
                size_t N);

// Row-block height for M rows on a pool of T workers.
size_t generic_row_block(size_t M, size_t T);

// The parallel Generic engine: column pieces when N >= 2 and M < T, else row
// blocks, on the general pool. M = 0 or N = 0 leaves C untouched.
void gemm_generic(std::span<const float> a, std::span<const float> b, std::span<float> c, size_t M, size_t K,
                  size_t N);

}  // namespace tarnel_ep_cpu::kernels::matmul
