// Vector bodies of the rotation; no inline code. Each returns how many
// elements of a half (split form) or pairs (interleaved form) it did,
// leaving the rest to the portable loop: the AVX2 bodies whole groups of 8,
// the AVX-512 one all of them.
#pragma once

#include <cstddef>
#include <cstdint>

// Requires has_isa(IsaTier::Avx2).
namespace tarnel_ep_cpu::kernels::rotary_embedding::avx2 {

size_t split_half(const float* x, float* y, const float* c, const float* s, size_t half);
// split_half of `heads` heads `stride` floats apart, all by the same c and s.
size_t split_half_heads(const float* x, float* y, const float* c, const float* s, size_t half, size_t heads,
                        size_t stride);
size_t interleaved(const float* x, float* y, const float* c, const float* s, size_t pairs);
// IEEE half x and y (F16C): split_half on the widened x, y narrowed to
// nearest, ties to even.
size_t split_half_f16(const uint16_t* x, uint16_t* y, const float* c, const float* s, size_t half);
// y = x widened and narrowed again (every NaN made quiet), for whole groups
// of 8 of n.
size_t round_trip_f16(const uint16_t* x, uint16_t* y, size_t n);

}  // namespace tarnel_ep_cpu::kernels::rotary_embedding::avx2

// Requires has_isa(IsaTier::Avx512).
namespace tarnel_ep_cpu::kernels::rotary_embedding::avx512 {
size_t split_half(const float* x, float* y, const float* c, const float* s, size_t half);
size_t split_half_heads(const float* x, float* y, const float* c, const float* s, size_t half, size_t heads,
                        size_t stride);
}  // namespace tarnel_ep_cpu::kernels::rotary_embedding::avx512
