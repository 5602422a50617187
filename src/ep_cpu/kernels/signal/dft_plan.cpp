/*
 * Computes transforms of one fixed length over split real and imaginary lines. The constructor
 * picks the path: powers of two from 2 up go through radix-2 stages, other lengths, 1 included,
 * through direct sums over sample pairs. The two paths lay out cos_ and sin_ differently, so a
 * table fits only the path it was built for. The direction sits in the sign of the sines, and both
 * paths apply the inverse's factor 1 / n themselves. The transforms only read the plan.
 */
#include "ep_cpu/kernels/signal/dft_plan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/signal/dft_direct.h"
#include "ep_cpu/kernels/signal/signal_scratch.h"

namespace tarnel_ep_cpu::kernels::dft {

namespace {

// The f32 nearest 2 pi.
constexpr float kTwoPi = 6.2831855f;

// Samples per twiddle block of a direct sum: 512 rows of 16 floats stay in
// the first-level cache while every line of a chunk passes over them.
constexpr size_t kRowsPerBlock = 512;
// Lines sharing one twiddle block; bounds the accumulators of a call.
constexpr size_t kLinesPerChunk = 256;

// Guards the calls into direct::avx2 below, which must not run without this tier.
bool use_avx2() { return has_isa(IsaTier::Avx2); }

}  // namespace

// A length of 0 takes the direct branch and leaves empty tables; the public transforms return
// before using them.
DftPlan::DftPlan(uint64_t length, bool inverse)
    : n_(length), inverse_(inverse), radix2_(length >= 2 && std::has_single_bit(length)) {
  const float a = inverse ? kTwoPi : -kTwoPi;
  if (radix2_) {
    // The stages need 1 + 2 + ... + n / 2 = n - 1 roots, and stage m starts at m / 2 - 1. For n =
    // 8, stages 2, 4 and 8 start at 0, 1 and 3.
    cos_.resize(n_ - 1);
    sin_.resize(n_ - 1);
    for (uint64_t m = 2; m <= n_; m <<= 1) {
      // The step is rounded to f32 before it is multiplied by j, so rewriting this expression
      // would change result bits.
      const float theta = a / static_cast<float>(m);
      for (uint64_t j = 0; j < m / 2; ++j) {
        ::sincosf(static_cast<float>(j) * theta, &sin_[m / 2 - 1 + j], &cos_[m / 2 - 1 + j]);
      }
    }
    return;
  }
  // Here entry m is the m-th of the n roots, computed in double and rounded to f32 once.
  cos_.resize(n_);
  sin_.resize(n_);
  const double sign = inverse ? 1.0 : -1.0;
  for (uint64_t m = 0; m < n_; ++m) {
    const double angle = 2.0 * std::numbers::pi * static_cast<double>(m) / static_cast<double>(n_);
    cos_[m] = static_cast<float>(std::cos(angle));
    sin_[m] = static_cast<float>(sign * std::sin(angle));
  }
}

void DftPlan::transform(std::span<const float> in_re, std::span<const float> in_im, std::span<float> out_re,
                        std::span<float> out_im) const {
  if (n_ == 0) return;
  if (radix2_) {
    radix2_line(in_re.data(), in_im.data(), out_re.data(), out_im.data());
  } else {
    direct_lines(1, in_re.data(), in_im.data(), n_, out_re.data(), out_im.data());
  }
}

// Input lines lie n_ apart and output lines bins apart. bins must not exceed n_; a null im means
// real input.
void DftPlan::transform_lines(size_t lines, const float* re, const float* im, size_t bins, float* out_re,
                              float* out_im) const {
  if (n_ == 0 || lines == 0 || bins == 0) return;
  if (!radix2_) {
    // 600 lines run as chunks of 256, 256 and 88.
    for (size_t l0 = 0; l0 < lines; l0 += kLinesPerChunk) {
      const size_t count = std::min(kLinesPerChunk, lines - l0);
      direct_lines(count, re + l0 * n_, im ? im + l0 * n_ : nullptr, bins, out_re + l0 * bins, out_im + l0 * bins);
    }
    return;
  }
  // The radix-2 path yields all n bins in place, more than a one-sided output row can hold, so it
  // works here and copies the first ones.
  std::vector<float> wr(n_), wi(n_);
  for (size_t l = 0; l < lines; ++l) {
    radix2_line(re + l * n_, im ? im + l * n_ : nullptr, wr.data(), wi.data());
    std::copy_n(wr.data(), bins, out_re + l * bins);
    std::copy_n(wi.data(), bins, out_im + l * bins);
  }
}

// wr and wi are both workspace and result. They must not overlap the input, because the reordering
// writes to places not yet read.
void DftPlan::radix2_line(const float* re, const float* im, float* wr, float* wi) const {
  const size_t n = n_;
  // The input in bit-reversed order; r counts i with its bits mirrored.
  size_t r = 0;
  for (size_t i = 0; i < n; ++i) {
    wr[r] = re[i];
    wi[r] = im ? im[i] : 0.0f;
    // Adds 1 from the top bit down, carrying toward the low bits: for n = 8, r runs 0, 4, 2, 6, 1,
    // 5, 3, 7. After the last sample bit reaches 0, which ends the loop.
    size_t bit = n >> 1;
    while (r & bit) {
      r ^= bit;
      bit >>= 1;
    }
    r |= bit;
  }
  const bool vector = use_avx2();
  for (size_t m = 2; m <= n; m <<= 1) {
    const size_t half = m / 2;
    const float* c = cos_.data() + (half - 1);
    const float* s = sin_.data() + (half - 1);
    // Halves of 1, 2 and 4 are narrower than a vector, so the stages up to m = 8 stay scalar.
    if (vector && half % 8 == 0) {
      direct::avx2::radix2_stage(wr, wi, n, half, c, s);
      continue;
    }
    for (size_t s0 = 0; s0 < n; s0 += m) {
      for (size_t j = 0; j < half; ++j) {
        const size_t lo = s0 + j, hi = lo + half;
        const float t_re = c[j] * wr[hi] - s[j] * wi[hi];
        const float t_im = c[j] * wi[hi] + s[j] * wr[hi];
        wr[hi] = wr[lo] - t_re;
        wi[hi] = wi[lo] - t_im;
        wr[lo] = wr[lo] + t_re;
        wi[lo] = wi[lo] + t_im;
      }
    }
  }
  if (inverse_) {
    const float scale = 1.0f / static_cast<float>(n);
    for (size_t i = 0; i < n; ++i) {
      wr[i] *= scale;
      wi[i] *= scale;
    }
  }
}

// Folds each line into pair sums and differences once, then for each block of bins runs over all
// pairs before adding the unpaired samples. bins must not exceed n.
void DftPlan::direct_lines(size_t lines, const float* re, const float* im, size_t bins, float* out_re,
                           float* out_im) const {
  using direct::kBins;
  const bool vector = use_avx2();
  const bool real = im == nullptr;
  const uint64_t n = n_;
  // A real sequence's spectrum is conjugate-symmetric: only the bins up to
  // n / 2 are summed.
  const size_t computed = real ? static_cast<size_t>(std::min<uint64_t>(bins, n / 2 + 1)) : bins;
  const float scale = inverse_ ? 1.0f / static_cast<float>(n) : 1.0f;
  // Samples j and n - j for j = 1 .. pairs go through the sums together;
  // j = 0, and j = n / 2 of an even length, have real twiddles 1 and (-1)^k.
  const size_t pairs = static_cast<size_t>((n - 1) / 2);
  const bool middle = n % 2 == 0;
  signal::ScratchFloats a(signal::Slot::PairA, lines * pairs), b(signal::Slot::PairB, lines * pairs);
  signal::ScratchFloats c(signal::Slot::PairC, real ? 0 : lines * pairs);
  signal::ScratchFloats d(signal::Slot::PairD, real ? 0 : lines * pairs);
  for (size_t l = 0; l < lines; ++l) {
    const float* xr = re + l * n;
    const float* xi = real ? nullptr : im + l * n;
    for (size_t j = 1; j <= pairs; ++j) {
      const size_t at = l * pairs + j - 1;
      a.data()[at] = xr[j] + xr[n - j];
      if (real) {
        b.data()[at] = xr[j] - xr[n - j];
      } else {
        b.data()[at] = xi[j] + xi[n - j];
        c.data()[at] = xr[j] - xr[n - j];
        d.data()[at] = xi[j] - xi[n - j];
      }
    }
  }
  std::vector<float> tw(kRowsPerBlock * 2 * kBins);
  std::vector<float> acc(lines * 2 * kBins);
  for (size_t k0 = 0; k0 < computed; k0 += kBins) {
    // Cleared per block of bins, not per run of pairs, since the runs add up to one sum.
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (size_t p0 = 0; p0 < pairs; p0 += kRowsPerBlock) {
      const size_t rows = std::min(kRowsPerBlock, pairs - p0);
      // The vector version holds its indices in 32-bit lanes. Longer transforms use the scalar
      // twiddles but may still accumulate with vectors, as the block layout is the same.
      if (vector && n < (uint64_t{1} << 30)) {
        // Pair j is stored at j - 1, so offset p0 in the arrays belongs to sample p0 + 1.
        direct::avx2::twiddles(cos_.data(), sin_.data(), n, p0 + 1, rows, k0, computed, tw.data());
      } else {
        direct::twiddles(cos_.data(), sin_.data(), n, p0 + 1, rows, k0, computed, tw.data());
      }
      if (real) {
        (vector ? direct::avx2::accumulate_real : direct::accumulate_real)(
            lines, rows, a.data() + p0, b.data() + p0, pairs, tw.data(), acc.data());
      } else {
        (vector ? direct::avx2::accumulate_complex : direct::accumulate_complex)(
            lines, rows, a.data() + p0, b.data() + p0, c.data() + p0, d.data() + p0, pairs, tw.data(), acc.data());
      }
    }
    // With 11 computed bins the second block keeps 3 lanes; the rest were summed with the root 1
    // and are dropped.
    const size_t width = std::min(kBins, computed - k0);
    for (size_t l = 0; l < lines; ++l) {
      const float* s = acc.data() + l * 2 * kBins;
      const float x0r = re[l * n], x0i = real ? 0.0f : im[l * n];
      const float xmr = middle ? re[l * n + n / 2] : 0.0f;
      const float xmi = middle && !real ? im[l * n + n / 2] : 0.0f;
      for (size_t k = 0; k < width; ++k) {
        const bool odd = (k0 + k) % 2 == 1;
        float yr = s[k] + x0r, yi = s[kBins + k] + x0i;
        if (middle) {
          yr = odd ? yr - xmr : yr + xmr;
          yi = odd ? yi - xmi : yi + xmi;
        }
        out_re[l * bins + k0 + k] = yr * scale;
        out_im[l * bins + k0 + k] = yi * scale;
      }
    }
  }
  // For n = 5 and all five bins, 0 to 2 are computed, bin 3 mirrors bin 2 and bin 4 mirrors bin 1.
  // The source n - k is at most n / 2, so it is already written and scaled.
  for (size_t l = 0; l < lines && computed < bins; ++l) {
    float* yr = out_re + l * bins;
    float* yi = out_im + l * bins;
    for (size_t k = computed; k < bins; ++k) {
      yr[k] = yr[n - k];
      yi[k] = -yi[n - k];
    }
  }
}

}  // namespace tarnel_ep_cpu::kernels::dft
