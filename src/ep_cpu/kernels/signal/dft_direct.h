// The inner loops of the direct sums of DftPlan: a block of kBins bins is
// accumulated over a run of samples for many lines at once, from a twiddle
// block that every line of the call shares. The scalar bodies are the oracle
// of the AVX2 ones, which give the same bits (fused multiply-adds in the same
// order per bin). Internal to DftPlan.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::dft::direct {

// Bins per block.
inline constexpr size_t kBins = 8;

// A twiddle block holds, per sample j of its run, kBins cosines then kBins
// sines. twiddles() fills rows j0 .. j0 + rows - 1 for the bins k0 ..
// k0 + kBins - 1 (bins at or past `bins` get the root 1) from the plan's n
// roots of unity.
void twiddles(const float* cos, const float* sin, uint64_t n, uint64_t j0, size_t rows, uint64_t k0, uint64_t bins,
              float* tw);

// The sums run over pairs of samples j and n - j, whose twiddles are
// conjugates: x[j] w + x[n - j] conj(w) = (x[j] + x[n - j]) cos
// + i (x[j] - x[n - j]) sin, half the products of the two terms apart.
// acc holds, per line, kBins real parts then kBins imaginary parts; line l
// reads `rows` pairs at offset l * stride of each array.
// Real samples: sum = x[j] + x[n - j], diff = x[j] - x[n - j]:
//   re += sum * cos, im += diff * sin.
void accumulate_real(size_t lines, size_t rows, const float* sum, const float* diff, size_t stride, const float* tw,
                     float* acc);
// Complex samples, sum = a + i b and diff = c + i d as above:
//   re += a * cos, re += -d * sin, im += b * cos, im += c * sin.
void accumulate_complex(size_t lines, size_t rows, const float* a, const float* b, const float* c, const float* d,
                        size_t stride, const float* tw, float* acc);

namespace avx2 {
// As above; enter only after has_isa(IsaTier::Avx2). twiddles() needs n < 2^30.
void twiddles(const float* cos, const float* sin, uint64_t n, uint64_t j0, size_t rows, uint64_t k0, uint64_t bins,
              float* tw);
void accumulate_real(size_t lines, size_t rows, const float* sum, const float* diff, size_t stride, const float* tw,
                     float* acc);
void accumulate_complex(size_t lines, size_t rows, const float* a, const float* b, const float* c, const float* d,
                        size_t stride, const float* tw, float* acc);
// One radix-2 stage of half-width `half` (a multiple of 8) over n values,
// with the stage's twiddles c[0 .. half), s[0 .. half): the scalar
// butterfly's roundings, eight j at a time.
void radix2_stage(float* re, float* im, size_t n, size_t half, const float* c, const float* s);
}  // namespace avx2

}  // namespace tarnel_ep_cpu::kernels::dft::direct
