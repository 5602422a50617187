// The single-row f32 product of MatMul on a constant weight: one activation
// row times the weight's panel copy (x86_sgemm.h), each pool slot a fixed
// share of whole panels, read four panels at a time.
#pragma once

#include <cstddef>
#include <span>

namespace tarnel_ep_cpu::kernels::matmul::f32_gemv {

// c[0..N) = a[0..K) x B, B given as the panels of a K x N weight: each c[j]
// one fused multiply-add chain over k = 0, 1, ... from zero, the bits of
// x86_sgemm::sgemm_simd_m1_panels, on the same split (below kM1SerialBytes
// of weight on the calling thread, else one share of whole panels per pool
// slot, so each slot reads the same slice on every call). Needs AVX2 and FMA
// (the caller checks). N not a multiple of 16 or operands shorter than the
// shapes need are a contract fault; N = 0 touches nothing, K = 0 zeroes c.
void gemv_panels(std::span<const float> a, std::span<const float> panels, std::span<float> c, size_t K, size_t N);

}  // namespace tarnel_ep_cpu::kernels::matmul::f32_gemv
