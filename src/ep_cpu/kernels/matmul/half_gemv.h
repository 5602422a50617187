// Decode GEMV against a 16-bit weight: y[N] = x[K] x W with f32 activations,
// a Float16 or BFloat16 weight read in place (never widened as a whole) and
// f32 accumulation.
//
// Two layouts. W stored K x N: every output is a sequential fused chain over
// k (one task per 512 columns). W stored N x K: every output is a blocked dot
// product of x with a contiguous W row (one task per 8 outputs): four 8-lane
// accumulators over groups of 32, then groups of 8 into the first, combined
// as (a0 + a1) + (a2 + a3), lanes summed in order from +0, the K % 8 tail
// fused onto that sum. The vector and scalar paths give identical results.
// Products under 65,536 weights stay on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ir/dtype.h"

namespace tarnel_ep_cpu::kernels::half_gemv {

using tarnel_ir::DataType;

inline constexpr size_t kKnBlock = 512;
inline constexpr size_t kNkChunk = 8;
inline constexpr size_t kParallelMinWeights = 65536;

// AVX2 and FMA present, and F16C too for Float16.
bool simd_available(DataType type);

// W stored N x K. Writes out.size() values (callers pass exactly N). A K*N
// that overflows, or x shorter than K or W shorter than N*K, is a fault;
// K = 0 zeroes the output.
void gemv_half_nk(DataType type, std::span<const float> x, std::span<const uint16_t> w, std::span<float> out,
                  size_t K, size_t N);

// W stored K x N, all column blocks; same contract as gemv_half_nk.
void gemv_half_kn_all(DataType type, std::span<const float> x, std::span<const uint16_t> w, std::span<float> out,
                      size_t K, size_t N);

// One column block of the K x N layout: columns [j0, j0 + out.size()).
void gemv_half_kn(DataType type, bool simd, std::span<const float> x, std::span<const uint16_t> w, size_t K,
                  size_t N, size_t j0, std::span<float> out);

// The blocked dot product of x[0..K) with one W row, on the vector kernel
// when `simd` (callers check simd_available) or its scalar mirror.
float dot_row(DataType type, bool simd, std::span<const float> x, std::span<const uint16_t> w_row);

}  // namespace tarnel_ep_cpu::kernels::half_gemv
