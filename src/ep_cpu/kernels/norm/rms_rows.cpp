/*
 * Routes row work to the widest vector unit the CPU has, and holds the scalar bodies that run when
 * there is none. Spans are unpacked here into raw pointers plus a count taken from x, so the other
 * spans must be at least as long as x; nothing checks this. The tier is tested once and then
 * remembered, which keeps the rounding of a sum the same from call to call. Both scalar sums go
 * through one eight-accumulator loop and differ only in the lambda that supplies each value.
 */
#include "ep_cpu/kernels/norm/rms_rows.h"

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/norm/rms_rows_isa.h"

namespace tarnel_ep_cpu::kernels::simd_sumsq {

namespace {

// The function-local static runs the test on the first call, and its initialization is
// thread-safe, so pool threads may race to be first.
bool rows_avx512() {
  static const bool v = has_isa(IsaTier::Avx512);
  return v;
}

bool rows_avx2() {
  static const bool v = has_isa(IsaTier::Avx2);
  return v;
}


// The eight-accumulator frame of both scalar routines: value(i) is the i-th
// value to square (stored first by the assembling form).
template <class Value>
float eight_lanes(size_t n, Value value) {
  // Eight separate sums mirror the lanes of one 8-float vector. For n = 19, full is 16: two blocks
  // feed the accumulators, and values 16 to 18 are added to the folded total.
  float a[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const size_t full = n / 8 * 8;
  for (size_t b = 0; b < full; b += 8) {
    for (size_t k = 0; k < 8; ++k) {
      const float v = value(b + k);
      const float sq = v * v;
      a[k] = a[k] + sq;
    }
  }
  // Float addition is not associative, so this left-to-right order is part of the result. The AVX2
  // body folds its lanes the same way, and changing one alone would break their bit equality.
  float total = ((((((a[0] + a[1]) + a[2]) + a[3]) + a[4]) + a[5]) + a[6]) + a[7];
  for (size_t i = full; i < n; ++i) {
    const float v = value(i);
    const float sq = v * v;
    total = total + sq;
  }
  return total;
}

}  // namespace

float sum_of_squares_scalar(std::span<const float> x) {
  return eight_lanes(x.size(), [&](size_t i) { return x[i]; });
}

float sum_of_squares_avx512(std::span<const float> x) { return rms_rows::avx512::sum_of_squares(x.data(), x.size()); }

float sum_of_squares_avx2(std::span<const float> x) { return rms_rows::avx2::sum_of_squares(x.data(), x.size()); }

float assemble_and_sum_of_squares_scalar(std::span<const float> x, std::span<const float> skip,
                                         std::optional<std::span<const float>> bias, std::span<float> out) {
  // The lambda has a side effect: it writes out[i]. This works because eight_lanes asks for each
  // index exactly once.
  return eight_lanes(x.size(), [&](size_t i) {
    const float s = (x[i] + skip[i]) + (bias ? (*bias)[i] : 0.0f);
    out[i] = s;
    return s;
  });
}

float assemble_and_sum_of_squares_avx512(std::span<const float> x, std::span<const float> skip,
                                         std::optional<std::span<const float>> bias, std::span<float> out) {
  // An absent bias becomes a null pointer, which the raw body tests in place of the optional.
  return rms_rows::avx512::assemble_and_sum_of_squares(x.data(), skip.data(), bias ? bias->data() : nullptr,
                                                       out.data(), x.size());
}

float assemble_and_sum_of_squares_avx2(std::span<const float> x, std::span<const float> skip,
                                       std::optional<std::span<const float>> bias, std::span<float> out) {
  return rms_rows::avx2::assemble_and_sum_of_squares(x.data(), skip.data(), bias ? bias->data() : nullptr,
                                                     out.data(), x.size());
}

// The compiler left the portable assembling form a value at a time: on the
// AVX2 tier SkipSimplifiedLayerNormalization [512, 4096] took 2.3-3.6 ms on
// one thread against 1.0 with the 8-lane body (the same bits).
float sum_of_squares(std::span<const float> x) {
  // AVX-512 is asked first because such CPUs have AVX2 too. The order also decides the bits, since
  // that body fuses its multiply and add while the other two round them apart.
  if (rows_avx512()) return sum_of_squares_avx512(x);
  return rows_avx2() ? sum_of_squares_avx2(x) : sum_of_squares_scalar(x);
}

float assemble_and_sum_of_squares(std::span<const float> x, std::span<const float> skip,
                                  std::optional<std::span<const float>> bias, std::span<float> out) {
  if (rows_avx512()) return assemble_and_sum_of_squares_avx512(x, skip, bias, out);
  return rows_avx2() ? assemble_and_sum_of_squares_avx2(x, skip, bias, out)
                     : assemble_and_sum_of_squares_scalar(x, skip, bias, out);
}

}  // namespace tarnel_ep_cpu::kernels::simd_sumsq

namespace tarnel_ep_cpu::kernels::simd_normalize {

void normalize_and_scale_scalar(std::span<const float> x, std::span<float> out, std::span<const float> scale,
                                float inv) {
  for (size_t i = 0; i < x.size(); ++i) out[i] = (x[i] * inv) * scale[i];
}

void normalize_and_scale(std::span<const float> x, std::span<float> out, std::span<const float> scale, float inv) {
  // Here the choice affects speed only: each body does the same two multiplies per element.
  static const bool avx512 = has_isa(IsaTier::Avx512);
  static const bool avx2 = has_isa(IsaTier::Avx2);
  if (avx512) return rms_rows::avx512::normalize_and_scale(x.data(), out.data(), scale.data(), inv, x.size());
  if (avx2) return rms_rows::avx2::normalize_and_scale(x.data(), out.data(), scale.data(), inv, x.size());
  normalize_and_scale_scalar(x, out, scale, inv);
}

}  // namespace tarnel_ep_cpu::kernels::simd_normalize
