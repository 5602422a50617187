// C[M, N] = A[M, K] x B^T in f32, with B stored row-major [N, K] (row j holds
// the weights of output column j) and A, C row-major: weights kept in their
// N x K layout multiply without a transpose copy.
#pragma once

#include <cstddef>
#include <span>

#include "ep_api/error.h"

namespace tarnel_ep_cpu::kernels::matmul {

// Overwrites all of C (exactly M*N values) and always succeeds; M = 0 or N = 0
// leaves C untouched, K = 0 zeroes it. Picks a column-parallel, packed-panel
// or row-block route from the shape and the general pool's width; results
// may differ in the last bits between worker counts. Short operands are a
// contract fault.
tarnel_ep_api::Result<void> gemm_bt(std::span<const float> a, std::span<const float> b, std::span<float> c, size_t M,
                                    size_t K, size_t N);

// The single-threaded kernel behind the routes; overwrites C.
void gemm_bt_block(std::span<const float> a, std::span<const float> b, std::span<float> c, size_t M, size_t K,
                   size_t N);

// Packed panel width cap for depth K: 16 when K > 8192, else the widest
// multiple of 16 columns whose B rows fit in 512 KiB.
size_t gemm_bt_panel_cap(size_t K);

}  // namespace tarnel_ep_cpu::kernels::matmul
