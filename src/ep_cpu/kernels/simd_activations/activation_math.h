// Scalar bodies of the activation library: plain f32 arithmetic and the C math
// library, one element at a time. They are the fallback on CPUs without AVX2
// and FMA and for slices shorter than one vector run, and the reference the
// vector bodies are tested against. The vector and scalar bodies are different
// approximations; they may differ in the last bits.
//
// Every body maps input[i] to output[i] for i < min(input.size(),
// output.size()), in ascending order; the rest of the output is untouched.
#pragma once

#include <cstddef>
#include <span>

namespace tarnel_ep_cpu::kernels::simd_activations {

using SrcF32 = std::span<const float>;
using DstF32 = std::span<float>;

void abs_scalar(SrcF32 input, DstF32 output);
void neg_scalar(SrcF32 input, DstF32 output);
void ceil_scalar(SrcF32 input, DstF32 output);
void floor_scalar(SrcF32 input, DstF32 output);
void round_ties_even_scalar(SrcF32 input, DstF32 output);
void sqrt_scalar(SrcF32 input, DstF32 output);
void reciprocal_scalar(SrcF32 input, DstF32 output);
void sign_scalar(SrcF32 input, DstF32 output);
void exp_scalar(SrcF32 input, DstF32 output);
void log_scalar(SrcF32 input, DstF32 output);
void tanh_scalar(SrcF32 input, DstF32 output);
// erf in double precision, rounded to f32; every NaN gives 0x7FC00000.
void erf_scalar(SrcF32 input, DstF32 output);
void sigmoid_scalar(SrcF32 input, DstF32 output);
void softsign_scalar(SrcF32 input, DstF32 output);
void elu_scalar(SrcF32 input, DstF32 output, float alpha);
void selu_scalar(SrcF32 input, DstF32 output, float alpha, float gamma);
void celu_scalar(SrcF32 input, DstF32 output, float alpha);
void leaky_relu_scalar(SrcF32 input, DstF32 output, float alpha);
void thresholded_relu_scalar(SrcF32 input, DstF32 output, float alpha);
void hard_sigmoid_scalar(SrcF32 input, DstF32 output, float alpha, float beta);
// x times hard_sigmoid_scalar of x: the bits of HardSigmoid, then Mul by x.
void hard_swish_scalar(SrcF32 input, DstF32 output, float alpha, float beta);
void mish_scalar(SrcF32 input, DstF32 output);
void quick_gelu_scalar(SrcF32 input, DstF32 output, float alpha);
// GELU in its erf and tanh forms, evaluated in double precision.
void erf_gelu_scalar(SrcF32 input, DstF32 output);
void tanh_gelu_scalar(SrcF32 input, DstF32 output);

// GELU of input + bias over rows of row_len elements (row k starts at
// k * row_len in both arrays); each row stops at the end of the row, of the
// shorter array or of the bias, whichever comes first. A row_len of 0 faults
// with "chunk size must be non-zero".
void erf_gelu_bias_scalar(SrcF32 input, SrcF32 bias, size_t row_len, DstF32 output);
void tanh_gelu_bias_scalar(SrcF32 input, SrcF32 bias, size_t row_len, DstF32 output);
// (x * (erf(x / divisor) + add)) * scale with erf_scalar's erf, each step
// rounded to f32 on its own.
void erf_gelu_chain_scalar(SrcF32 input, DstF32 output, float divisor, float add, float scale);

}  // namespace tarnel_ep_cpu::kernels::simd_activations
