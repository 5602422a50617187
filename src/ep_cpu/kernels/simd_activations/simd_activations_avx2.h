// The 8-lane AVX2 + FMA bodies of the activation library. Each maps
// input[0, n) onto output[0, n) in whole 8-lane blocks plus one masked block
// for the last n mod 8 elements; nothing outside [0, n) of either array is read
// or written. Call only when has_isa(IsaTier::Avx2) holds. Parameters are
// broadcast once per call.
#pragma once

#include <cstddef>

namespace tarnel_ep_cpu::kernels::simd_activations {

// Raises the fault of a bias operation given a row length of 0. Defined in a
// generic unit, so that no string or exception code is compiled with ISA flags.
[[noreturn]] void fault_zero_row_length();

}  // namespace tarnel_ep_cpu::kernels::simd_activations

namespace tarnel_ep_cpu::kernels::simd_activations::avx2 {

void abs_avx2(const float* input, size_t n, float* output);
void neg_avx2(const float* input, size_t n, float* output);
void ceil_avx2(const float* input, size_t n, float* output);
void floor_avx2(const float* input, size_t n, float* output);
void round_ties_even_avx2(const float* input, size_t n, float* output);
void sqrt_avx2(const float* input, size_t n, float* output);
void reciprocal_avx2(const float* input, size_t n, float* output);
void sign_avx2(const float* input, size_t n, float* output);
void exp_avx2(const float* input, size_t n, float* output);
void log_avx2(const float* input, size_t n, float* output);
void tanh_avx2(const float* input, size_t n, float* output);
void erf_avx2(const float* input, size_t n, float* output);
void sigmoid_avx2(const float* input, size_t n, float* output);
void softsign_avx2(const float* input, size_t n, float* output);
void elu_avx2(const float* input, size_t n, float* output, float alpha);
void selu_avx2(const float* input, size_t n, float* output, float alpha, float gamma);
void celu_avx2(const float* input, size_t n, float* output, float alpha);
void leaky_relu_avx2(const float* input, size_t n, float* output, float alpha);
void thresholded_relu_avx2(const float* input, size_t n, float* output, float alpha);
void hard_sigmoid_avx2(const float* input, size_t n, float* output, float alpha, float beta);
void hard_swish_avx2(const float* input, size_t n, float* output, float alpha, float beta);
void mish_avx2(const float* input, size_t n, float* output);
void quick_gelu_avx2(const float* input, size_t n, float* output, float alpha);
void erf_gelu_avx2(const float* input, size_t n, float* output);
void tanh_gelu_avx2(const float* input, size_t n, float* output);

// GELU of input + bias over rows of `b` elements (b is both the bias length
// and the row length): element j of every row meets bias[j]. Rows stop at the
// end of the shorter array (n_in, n_out). Faults when b is 0, before touching
// any element.
void erf_gelu_bias_avx2(const float* input, size_t n_in, const float* bias, size_t b, float* output,
                        size_t n_out);
// (x * (erf(x / divisor) + add)) * scale, each step rounded on its own and
// erf as erf_avx2 gives it, in blocks that stay in the first-level cache.
void erf_gelu_chain_avx2(const float* input, size_t n, float* output, float divisor, float add, float scale);
void tanh_gelu_bias_avx2(const float* input, size_t n_in, const float* bias, size_t b, float* output,
                         size_t n_out);

// The shared math cores applied lane by lane to an array, in the same block
// and masked-tail frame. For tests and benchmarks; kernels use the inline
// cores of vector_math_avx2.h directly. ErfExp is defined for z in
// [-17.375652, 0] only (the range erf passes it).
enum class Core { Exp, Log, Tanh, Logistic, Erf, ErfExp };
void core_avx2(Core core, const float* input, size_t n, float* output);

}  // namespace tarnel_ep_cpu::kernels::simd_activations::avx2
