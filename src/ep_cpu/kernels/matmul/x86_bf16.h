// BF16 GEMM on the AVX-512 BF16 pairwise dot-product instruction:
// out[M, N] (f32) = A[M, K] x B[K, N] for contiguous row-major bf16 A and B.
//
// B is transposed (a sweep of columns at a time) so that every output is one
// dot product of two contiguous bf16 rows, consumed 32 values per step (VDPBF16PS rounds to
// nearest even and treats subnormal inputs and results as zero) and reduced
// 16 -> 8 -> 4 -> 2 -> 1 lanes. Requires AVX-512F, AVX-512BW and AVX-512 BF16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnel_ep_cpu::kernels::matmul::x86_bf16 {

inline constexpr size_t kBlockRows = 64;

// True when the CPU has what gemm needs.
bool available();

// Overwrites out's first M*N values; M = 0 or N = 0 touches nothing, K = 0
// zeroes them. Operands shorter than the shapes are a fault.
void gemm(std::span<const uint16_t> a, std::span<const uint16_t> b, std::span<float> out, size_t M, size_t K,
          size_t N);

// dst (N x K) = the transpose of src (K x N), in parallel on the general pool.
void transpose_b(std::span<const uint16_t> src, std::span<uint16_t> dst, size_t K, size_t N);

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_bf16
