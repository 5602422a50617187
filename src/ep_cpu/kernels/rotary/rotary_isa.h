// AVX2 bodies of the rotation; no inline code. Each handles whole groups of
// 8 and returns how many elements of a half (split form) or pairs
// (interleaved form) it did, leaving the rest to the portable loop.
#pragma once

#include <cstddef>

namespace tarnel_ep_cpu::kernels::rotary_embedding::avx2 {

size_t split_half(const float* x, float* y, const float* c, const float* s, size_t half);
size_t interleaved(const float* x, float* y, const float* c, const float* s, size_t pairs);

}  // namespace tarnel_ep_cpu::kernels::rotary_embedding::avx2
