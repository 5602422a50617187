// Vector bodies of the pass that sums ConvTranspose's taps
// (conv_transpose.cpp); no inline code. Each returns how many leading
// elements it did, leaving the rest to the portable loop, its oracle: the
// AVX2 bodies whole groups of 8, the AVX-512 ones all of them.
#pragma once

#include <cstddef>

namespace tarnel_ep_cpu::kernels::conv_transpose {

// Requires has_isa(IsaTier::Avx2).
namespace avx2 {
// dst[j] += src[j], j < n; the two do not overlap.
size_t add_run(float* dst, const float* src, size_t n);
// dst[2 j] = even[j] + bias, dst[2 j + 1] = odd[j] + bias, j < pairs.
size_t interleave_pairs(const float* even, const float* odd, float bias, size_t pairs, float* dst);
}  // namespace avx2

// Requires has_isa(IsaTier::Avx512).
namespace avx512 {
size_t add_run(float* dst, const float* src, size_t n);
size_t interleave_pairs(const float* even, const float* odd, float bias, size_t pairs, float* dst);
}  // namespace avx512

}  // namespace tarnel_ep_cpu::kernels::conv_transpose
