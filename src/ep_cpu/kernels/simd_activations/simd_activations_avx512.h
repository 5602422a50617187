// 16-lane AVX-512 bodies of the compute-heavy operations of the activation
// library: the same per-lane sequences as their 8-lane AVX2 bodies (see
// vector_math_avx512.h), so a tier never changes a result, only the lanes
// per instruction. Each maps input[0, n) onto output[0, n) in whole 16-lane
// blocks plus one masked block; nothing outside [0, n) is read or written.
// Call only when has_isa(IsaTier::Avx512) holds.
#pragma once

#include <cstddef>

#include "ep_cpu/kernels/simd_activations/simd_activations_avx2.h"

namespace tarnel_ep_cpu::kernels::simd_activations {

// Raises the fault of core_avx512 given a core it does not serve; defined in
// a generic unit so that no string or exception code is compiled with ISA
// flags.
[[noreturn]] void fault_unserved_core();

}  // namespace tarnel_ep_cpu::kernels::simd_activations

namespace tarnel_ep_cpu::kernels::simd_activations::avx512 {

void sigmoid_avx512(const float* input, size_t n, float* output);
void tanh_avx512(const float* input, size_t n, float* output);
void erf_avx512(const float* input, size_t n, float* output);
// The 16-lane form of avx2::erf_gelu_chain_avx2: the same bits.
void erf_gelu_chain_avx512(const float* input, size_t n, float* output, float divisor, float add, float scale);

// The cores served here (Tanh, Erf, ErfExp) lane by lane over an array, for
// the tests that hold them to the 8-lane cores; any other core faults.
void core_avx512(avx2::Core core, const float* input, size_t n, float* output);

}  // namespace tarnel_ep_cpu::kernels::simd_activations::avx512
