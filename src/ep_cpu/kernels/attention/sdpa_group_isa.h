// Raw-pointer AVX2/FMA and AVX-512 kernels of the head groups (see
// sdpa_group.h for what each computes); no inline code. The element type is
// in the name: f32, f16 (IEEE half) or bf16 rows.
#pragma once

#include <cstddef>

#define TARNEL_SDPA_GROUP_KERNELS(T)                                                                                \
  void group_scores_##T(const float* q, size_t g, const void* keys, size_t d, size_t n, float scale, float* scores, \
                        size_t ld);                                                                                 \
  void group_accumulate_##T(float* out, size_t g, const void* values, size_t dv, const float* w, size_t ld, size_t n);

// Callers enter these only after has_isa(IsaTier::Avx2).
namespace tarnel_ep_cpu::kernels::sdpa::avx2 {
TARNEL_SDPA_GROUP_KERNELS(f32)
TARNEL_SDPA_GROUP_KERNELS(f16)
TARNEL_SDPA_GROUP_KERNELS(bf16)
}  // namespace tarnel_ep_cpu::kernels::sdpa::avx2

// Callers enter these only after has_isa(IsaTier::Avx512).
namespace tarnel_ep_cpu::kernels::sdpa::avx512 {
TARNEL_SDPA_GROUP_KERNELS(f32)
TARNEL_SDPA_GROUP_KERNELS(f16)
TARNEL_SDPA_GROUP_KERNELS(bf16)
}  // namespace tarnel_ep_cpu::kernels::sdpa::avx512

#undef TARNEL_SDPA_GROUP_KERNELS
