// Raw-pointer kernel of the BF16 dot-product GEMM; no inline code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::matmul::x86_bf16::avx512bf16 {

// out[r * ldo + c] for r < rows, c < ncols: the dot product of A row r (row
// stride K) and transposed-B row c (row stride K).
void gemm_block(const uint16_t* a, const uint16_t* bt, float* out, size_t rows, size_t K, size_t ldo, size_t ncols);

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_bf16::avx512bf16
