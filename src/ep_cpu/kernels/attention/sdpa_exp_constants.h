// Constants of the attention exponentials, shared by the portable and the
// vector forms so that both evaluate the same expression. Data only: safe to
// include from ISA units.
//
// e^x = 2^n * p(r) with n = round(x / ln 2) and r = x - n ln 2 taken in two
// parts, the high part short enough that n * hi is exact.
#pragma once

namespace tarnel_ep_cpu::kernels::sdpa::exp_constants {

// f32: inputs are clamped to [kF32Low, kF32High]; below kF32Low every result
// rounds to 0, above kF32High to infinity. 2^n is applied in two factors so
// that subnormal results keep their bits.
inline constexpr float kF32Low = -104.0f;
inline constexpr float kF32High = 88.8f;
inline constexpr float kF32Log2e = 1.44269504088896341f;
inline constexpr float kF32Ln2Hi = 0.693359375f;
inline constexpr float kF32Ln2Lo = -2.12194440e-4f;
// p(r) = 1 + r + r^2 (c0 + c1 r + ... + c5 r^5), a minimax fit on
// |r| <= ln 2 / 2.
inline constexpr float kF32Poly[6] = {5.0000001201e-1f, 1.6666665459e-1f, 4.1665795894e-2f,
                                      8.3334519073e-3f, 1.3981999507e-3f, 1.9875691500e-4f};

// f64, rounded to f32 at the end: below kF64Low the f32 result is 0, above
// kF64High infinity. A Taylor polynomial of degree 11 leaves an error near
// 2^-47, far below the f32 rounding.
inline constexpr double kF64Low = -110.0;
inline constexpr double kF64High = 89.0;
inline constexpr double kF64Log2e = 1.4426950408889634074;
inline constexpr double kF64Ln2Hi = 6.93147180369123816490e-01;
inline constexpr double kF64Ln2Lo = 1.90821492927058770002e-10;
// 1 / k! for k = 11 down to 0.
inline constexpr double kF64Poly[12] = {
    1.0 / 39916800.0, 1.0 / 3628800.0, 1.0 / 362880.0, 1.0 / 40320.0, 1.0 / 5040.0, 1.0 / 720.0,
    1.0 / 120.0,      1.0 / 24.0,      1.0 / 6.0,      0.5,           1.0,          1.0};

}  // namespace tarnel_ep_cpu::kernels::sdpa::exp_constants
