// The provider's one f32 matrix-product entry point:
// C[M, N] = A[M, K] x B[K, N], all dense row-major.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ep_api/error.h"
#include "ep_cpu/kernels/matmul/backend.h"
#include "ep_cpu/kernels/matmul/prepack.h"

namespace tarnel_ep_cpu::kernels::matmul {

// Records the call in the dispatch ledger (family 0, sizes M, N, K) when it
// is on, then runs the product on the given backend (Simd only where CpuBackend says the
// CPU has AVX2 and FMA). C is overwritten: all M*N values are written and its
// previous contents never read; M = 0 or N = 0 leaves it untouched, K = 0
// zeroes it. The engines cannot fail, so the result is always success;
// callers pass it on unchanged. Operands shorter than the shapes need are a
// contract fault.
tarnel_ep_api::Result<void> gemm_with_backend(CpuBackend backend, std::span<const float> a,
                                              std::span<const float> b, std::span<float> c, size_t M, size_t K,
                                              size_t N);

// gemm_with_backend for a B that `prepack` holds as its constant weight (the
// weight itself or its cached transpose): on the prepack's panel copy of it
// when the backend is Simd and the copy can be made, the same bits. A
// non-empty row_add (N values, else a contract fault) then makes every
// C[i, j] = row_add[j] + C[i, j]: inside the product's own tasks on the
// packed engine, in a pass after it otherwise, the same values either way.
tarnel_ep_api::Result<void> gemm_constant_b(CpuBackend backend, const MatMulPrepack& prepack, std::span<const float> a,
                                            std::span<const float> b, std::span<float> c, size_t M, size_t K,
                                            size_t N, std::span<const float> row_add = {});

// A product of a group that reads one A: the prepack holding its constant
// B [K, n], that B, its result C (n values a row) and the row_add of
// gemm_constant_b (empty or n values).
struct ConstantBProduct {
  const MatMulPrepack* prepack = nullptr;
  std::span<const float> b;
  std::span<float> c;
  size_t n = 0;
  std::span<const float> row_add = {};
};

// gemm_constant_b for every product of the group (A [M, K], M >= 1) on one
// parallel loop over all their columns (and A packed once), each C with the
// bits gemm_constant_b gives it alone. False, with nothing written, where
// the backend is Generic, a B has no panel copy or a product would not
// split over the pool: the caller then runs the products one by one.
bool gemm_constant_b_group(CpuBackend backend, std::span<const float> a, std::span<const ConstantBProduct> products,
                           size_t M, size_t K);

// gemm_with_backend for a batch of products of one shape at once: C_t =
// A_t x B_t where A_t is matrix a_matrix[t] of a (M*K values each), B_t
// matrix b_matrix[t] of b (K*N values) and C_t matrix t of c (M*N values).
// Each batch is one ledger entry, and each C_t gets the bits that
// gemm_with_backend gives it alone. The Simd backend runs all batches as one
// parallel loop; Generic runs them one after another. Matrix numbers past the
// buffers are a contract fault.
tarnel_ep_api::Result<void> gemm_batched_with_backend(CpuBackend backend, std::span<const float> a,
                                                      std::span<const float> b, std::span<float> c,
                                                      std::span<const uint64_t> a_matrix,
                                                      std::span<const uint64_t> b_matrix, size_t M, size_t K,
                                                      size_t N);

}  // namespace tarnel_ep_cpu::kernels::matmul
