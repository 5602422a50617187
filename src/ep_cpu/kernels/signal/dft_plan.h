// One-dimensional discrete Fourier transforms of one length, forward or
// inverse, over separate real and imaginary f32 sequences: the transform of
// DFT and of every STFT frame. Forward: X[k] = sum_j x[j] e^(-2 pi i jk / n);
// inverse: e^(+2 pi i jk / n), divided by n (times 1.0f / n).
//
// Power-of-two lengths (n >= 2) run a radix-2 FFT. Its twiddles of stage m
// are sincosf(j * (A / m)), A the f32 nearest 2 pi signed by the direction;
// the plan computes them once, so a butterfly reads exactly what evaluating
// them in place would give. Every other length is a direct sum whose twiddle
// for (j, k) is entry (j * k) mod n of a table of the n roots of unity,
// evaluated in double: reducing the index first keeps every angle exact,
// where the f32 angle j * k * 2 pi / n is off by 1e-3 radians once n reaches
// the thousands. Direct sums accumulate with fused multiply-adds, the vector
// path lane by lane as the scalar one; the transform of a real sequence
// computes the bins up to n / 2 and mirrors the rest (X[n - k] = conj X[k]).
//
// Plans are immutable after construction and may serve several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnel_ep_cpu::kernels::dft {

class DftPlan {
 public:
  DftPlan(uint64_t length, bool inverse);

  uint64_t length() const { return n_; }
  bool inverse() const { return inverse_; }
  // Whether the radix-2 path serves this length.
  bool radix2() const { return radix2_; }

  // One sequence: reads n values of in_re and in_im, overwrites n values of
  // out_re and out_im. A length of 0 writes nothing.
  void transform(std::span<const float> in_re, std::span<const float> in_im, std::span<float> out_re,
                 std::span<float> out_im) const;

  // `lines` sequences of n values, line l at re + l * n (and im + l * n; a
  // null im is a real input, all imaginary parts 0). Writes bins [0, bins)
  // of line l at out_re + l * bins and out_im + l * bins; bins <= n.
  void transform_lines(size_t lines, const float* re, const float* im, size_t bins, float* out_re,
                       float* out_im) const;

 private:
  void radix2_line(const float* re, const float* im, float* work_re, float* work_im) const;
  void direct_lines(size_t lines, const float* re, const float* im, size_t bins, float* out_re, float* out_im) const;

  uint64_t n_;
  bool inverse_;
  bool radix2_;
  // Radix-2: the twiddles of stage m at [m / 2 - 1, m - 1). Direct: the n
  // roots of unity, entry m at angle m * (+-2 pi) / n.
  std::vector<float> cos_, sin_;
};

}  // namespace tarnel_ep_cpu::kernels::dft
