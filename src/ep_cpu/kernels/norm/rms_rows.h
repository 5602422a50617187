// The row routines of the RMS-style normalizations: sums of squares (plain,
// or while assembling input + skip + bias into a destination row) and the
// scaling of a row by its inverse root mean square. The AVX-512F forms are
// chosen exactly when the CPU has AVX-512F (scaling falls back to AVX2, then
// scalar), the AVX2 ones (the portable bits) on other AVX2 CPUs; each form
// is a fixed sequence of roundings, so results may differ
// between machines in the last bits but never between calls on one machine.
// No state; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace tarnel_ep_cpu::kernels::simd_sumsq {

// Eight f32 accumulators over blocks of 8 (product and sum rounded apart),
// folded in order, then the last n mod 8 squares one at a time.
float sum_of_squares_scalar(std::span<const float> x);
// Four 16-lane FMA accumulators over blocks of 64, whole 16-element chunks
// and a masked tail into the first. AVX-512F only.
float sum_of_squares_avx512(std::span<const float> x);
// The portable form's bits on 8-lane registers. AVX2 only.
float sum_of_squares_avx2(std::span<const float> x);

// out[i] = (x[i] + skip[i]) + bias[i] (+0.0 in place of the bias term when
// there is none; the AVX-512 form adds nothing then), stored before it is
// squared; gives the sum of the squares of the stored values. x, skip, out
// (and a given bias) hold at least x.size() values.
float assemble_and_sum_of_squares_scalar(std::span<const float> x, std::span<const float> skip,
                                         std::optional<std::span<const float>> bias, std::span<float> out);
float assemble_and_sum_of_squares_avx512(std::span<const float> x, std::span<const float> skip,
                                         std::optional<std::span<const float>> bias, std::span<float> out);
// The portable form's bits on 8-lane registers. AVX2 only.
float assemble_and_sum_of_squares_avx2(std::span<const float> x, std::span<const float> skip,
                                       std::optional<std::span<const float>> bias, std::span<float> out);

// The routines this CPU uses.
float sum_of_squares(std::span<const float> x);
float assemble_and_sum_of_squares(std::span<const float> x, std::span<const float> skip,
                                  std::optional<std::span<const float>> bias, std::span<float> out);

}  // namespace tarnel_ep_cpu::kernels::simd_sumsq

namespace tarnel_ep_cpu::kernels::simd_normalize {

// out[i] = (x[i] * inv) * scale[i] for i < x.size(), two roundings per
// element on every body, so all bodies agree bit for bit.
void normalize_and_scale(std::span<const float> x, std::span<float> out, std::span<const float> scale, float inv);
void normalize_and_scale_scalar(std::span<const float> x, std::span<float> out, std::span<const float> scale,
                                float inv);

}  // namespace tarnel_ep_cpu::kernels::simd_normalize
