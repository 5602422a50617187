/*
 * Applies activation functions to f32 spans one element at a time. The entry points pass a formula
 * to map_each, or to map_rows_with_bias when a bias row is added first, and both stop at the
 * shorter of input and output; erf_gelu_chain_scalar runs its own loop because it needs the input
 * twice around an erf. Several formulas carry a branch just for NaN or negative infinity.
 */
#include "ep_cpu/kernels/simd_activations/activation_math.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ep_cpu/kernels/simd_activations/simd_activations_avx2.h"
#include "ir/fault.h"

namespace tarnel_ep_cpu::kernels::simd_activations {

[[noreturn]] void fault_zero_row_length() { tarnel_ir::fault("chunk size must be non-zero"); }

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

template <class F>
void map_each(SrcF32 input, DstF32 output, F f) {
  const size_t n = input.size() < output.size() ? input.size() : output.size();
  for (size_t i = 0; i < n; ++i) output[i] = f(input[i]);
}

template <class F>
void map_rows_with_bias(SrcF32 input, SrcF32 bias, size_t row_len, DstF32 output, F f) {
  // A row length of 0 would never advance start in the loop below.
  if (row_len == 0) fault_zero_row_length();
  const size_t n = input.size() < output.size() ? input.size() : output.size();
  for (size_t start = 0; start < n; start += row_len) {
    size_t len = n - start < row_len ? n - start : row_len;
    // A short bias shortens each row too: with 10 elements, row_len 4 and 3 biases, the rows write
    // 0 to 2, 4 to 6 and 8 to 9, leaving outputs 3 and 7 untouched.
    if (bias.size() < len) len = bias.size();
    for (size_t j = 0; j < len; ++j) output[start + j] = f(input[start + j] + bias[j]);
  }
}

float sigmoid_one(float x) {
  // Split at 0 so that expf never overflows and 1 + e keeps its precision.
  if (x >= 0.0f) return 1.0f / (1.0f + ::expf(-x));
  // For x = -100, 1 / (1 + expf(100)) would overflow to 1 / inf = 0, while this form yields about
  // 3.8e-44. NaN also comes here and propagates.
  const float e = ::expf(x);
  return e / (1.0f + e);
}

float erf_gelu_one(float x) {
  // The limit is 0, but the formula would compute -inf * 0 = NaN, because erf reaches -1.
  if (x == kNegInf) return 0.0f;
  const double d = x;
  const double h = d * 0.5;
  const double t = d * 0.7071067811865476;
  // Double precision matters where erf nears -1: at x = -5 the sum is about 5.7e-7, only some ten
  // f32 steps at that magnitude of erf, so f32 would lose nearly all its digits.
  const double c = std::erf(t) + 1.0;
  return static_cast<float>(h * c);
}

float tanh_gelu_one(float x) {
  if (x == kNegInf) return 0.0f;
  const double d = x;
  // The f32 constants 0.044715 and 0.7978846, widened.
  double w = ((d * 0.044714998453855515) * d) * d + d;
  w = w * 0.7978845834732056;
  return static_cast<float>((d * 0.5) * (std::tanh(w) + 1.0));
}

}  // namespace

void abs_scalar(SrcF32 input, DstF32 output) {
  map_each(input, output, [](float x) { return std::bit_cast<float>(std::bit_cast<uint32_t>(x) & 0x7FFFFFFFu); });
}

void neg_scalar(SrcF32 input, DstF32 output) {
  map_each(input, output, [](float x) { return std::bit_cast<float>(std::bit_cast<uint32_t>(x) ^ 0x80000000u); });
}

void ceil_scalar(SrcF32 input, DstF32 output) {
  map_each(input, output, [](float x) { return ::ceilf(x); });
}

void floor_scalar(SrcF32 input, DstF32 output) {
  map_each(input, output, [](float x) { return ::floorf(x); });
}

void round_ties_even_scalar(SrcF32 input, DstF32 output) {
  // rintf follows the current rounding mode, so ties go to even only under the default one: 2.5
  // becomes 2 and 3.5 becomes 4.
  map_each(input, output, [](float x) { return ::rintf(x); });
}

void sqrt_scalar(SrcF32 input, DstF32 output) {
  map_each(input, output, [](float x) { return std::sqrt(x); });
}

void reciprocal_scalar(SrcF32 input, DstF32 output) {
  map_each(input, output, [](float x) { return 1.0f / x; });
}

void sign_scalar(SrcF32 input, DstF32 output) {
  map_each(input, output, [](float x) {
    // NaN fails both comparisons and would otherwise come out as 0; zeros of either sign give +0.
    if (std::isnan(x)) return x;
    if (x > 0.0f) return 1.0f;
    if (x < 0.0f) return -1.0f;
    return 0.0f;
  });
}

void exp_scalar(SrcF32 input, DstF32 output) {
  map_each(input, output, [](float x) { return ::expf(x); });
}

void log_scalar(SrcF32 input, DstF32 output) {
  map_each(input, output, [](float x) { return ::logf(x); });
}

void tanh_scalar(SrcF32 input, DstF32 output) {
  map_each(input, output, [](float x) { return ::tanhf(x); });
}

void erf_scalar(SrcF32 input, DstF32 output) {
  map_each(input, output, [](float x) {
    // Replaces any NaN with one fixed quiet NaN, dropping its sign and payload.
    if (std::isnan(x)) return std::bit_cast<float>(0x7FC00000u);
    return static_cast<float>(std::erf(static_cast<double>(x)));
  });
}

void sigmoid_scalar(SrcF32 input, DstF32 output) { map_each(input, output, sigmoid_one); }

void softsign_scalar(SrcF32 input, DstF32 output) {
  map_each(input, output, [](float x) { return x / (std::fabs(x) + 1.0f); });
}

void elu_scalar(SrcF32 input, DstF32 output, float alpha) {
  map_each(input, output, [alpha](float x) { return x >= 0.0f ? x : (::expf(x) - 1.0f) * alpha; });
}

void selu_scalar(SrcF32 input, DstF32 output, float alpha, float gamma) {
  map_each(input, output, [alpha, gamma](float x) {
    const float y = x > 0.0f ? x : (::expf(x) - 1.0f) * alpha;
    return gamma * y;
  });
}

void celu_scalar(SrcF32 input, DstF32 output, float alpha) {
  map_each(input, output, [alpha](float x) {
    // fmax and fmin return the other operand when one is NaN, so without this check NaN would turn
    // into 0.
    if (std::isnan(x)) return x;
    // With alpha = 2, x = -2 gives 0 + 2 * (e^-1 - 1), about -1.264, and x = 3 gives 3 + 0,
    // because fmin cuts off the positive exponential term.
    return std::fmax(x, 0.0f) + std::fmin(alpha * (::expf(x / alpha) - 1.0f), 0.0f);
  });
}

void leaky_relu_scalar(SrcF32 input, DstF32 output, float alpha) {
  map_each(input, output, [alpha](float x) { return x < 0.0f ? alpha * x : x; });
}

void thresholded_relu_scalar(SrcF32 input, DstF32 output, float alpha) {
  // The comparison is strict, so x equal to alpha gives 0, and so does NaN.
  map_each(input, output, [alpha](float x) { return x > alpha ? x : 0.0f; });
}

void hard_sigmoid_scalar(SrcF32 input, DstF32 output, float alpha, float beta) {
  map_each(input, output, [alpha, beta](float x) {
    const float t = x * alpha + beta;  // two roundings: this unit has no FMA
    // Lower clamp first; comparisons with a NaN are false, so NaN passes.
    const float lo = t < 0.0f ? 0.0f : t;
    return lo > 1.0f ? 1.0f : lo;
  });
}

void hard_swish_scalar(SrcF32 input, DstF32 output, float alpha, float beta) {
  map_each(input, output, [alpha, beta](float x) {
    const float t = x * alpha + beta;
    const float lo = t < 0.0f ? 0.0f : t;
    return x * (lo > 1.0f ? 1.0f : lo);
  });
}

void mish_scalar(SrcF32 input, DstF32 output) {
  // log1p(e^-|x|) + max(x, 0) equals ln(1 + e^x) but keeps the exponent at or below 0, so expf
  // cannot overflow. For x = 2 it is about 2.127, its tanh 0.972 and the result 1.944.
  map_each(input, output,
           [](float x) { return ::tanhf(::log1pf(::expf(-std::fabs(x))) + std::fmax(x, 0.0f)) * x; });
}

void quick_gelu_scalar(SrcF32 input, DstF32 output, float alpha) {
  map_each(input, output, [alpha](float x) { return x == kNegInf ? 0.0f : x * sigmoid_one(alpha * x); });
}

void erf_gelu_scalar(SrcF32 input, DstF32 output) { map_each(input, output, erf_gelu_one); }

void tanh_gelu_scalar(SrcF32 input, DstF32 output) { map_each(input, output, tanh_gelu_one); }

void erf_gelu_bias_scalar(SrcF32 input, SrcF32 bias, size_t row_len, DstF32 output) {
  map_rows_with_bias(input, bias, row_len, output, erf_gelu_one);
}

void tanh_gelu_bias_scalar(SrcF32 input, SrcF32 bias, size_t row_len, DstF32 output) {
  map_rows_with_bias(input, bias, row_len, output, tanh_gelu_one);
}

void erf_gelu_chain_scalar(SrcF32 input, DstF32 output, float divisor, float add, float scale) {
  const size_t n = input.size() < output.size() ? input.size() : output.size();
  for (size_t i = 0; i < n; ++i) {
    const float t = input[i] / divisor;
    float e;
    // Going through erf_scalar on one element keeps its NaN rule and its narrowing to f32 here.
    // The other steps also round in f32, unlike erf_gelu_one, so the two can differ in the last
    // bits even with divisor sqrt(2), add 1 and scale 0.5.
    erf_scalar(SrcF32(&t, 1), DstF32(&e, 1));
    const float s = e + add;
    const float m = input[i] * s;
    output[i] = m * scale;
  }
}

}  // namespace tarnel_ep_cpu::kernels::simd_activations
