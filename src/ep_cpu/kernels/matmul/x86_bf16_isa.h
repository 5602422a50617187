// Raw-pointer kernel of the BF16 dot-product GEMM; no inline code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::matmul::x86_bf16::avx512bf16 {

// out(r, j) for r < rows, j in [j0, j1): the dot product of A row r (row
// stride K) and transposed-B row j (row stride K); out has row stride N.
void gemm_block(const uint16_t* a, const uint16_t* bt, float* out, size_t rows, size_t K, size_t N, size_t j0,
                size_t j1);

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_bf16::avx512bf16
