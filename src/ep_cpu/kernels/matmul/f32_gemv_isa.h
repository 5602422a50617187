// Raw-pointer entry points of the single-row product's ISA units. Included
// by the ISA files themselves, so it must stay free of inline code.
#pragma once

#include <cstddef>

namespace tarnel_ep_cpu::kernels::matmul::f32_gemv {

// c[16 p + j] for the panels p in [first, first + count) of a K-deep weight
// in the panel layout: one fused chain per column in k order from zero. No
// argument checks. avx2 needs AVX2 and FMA, avx512 AVX-512F.
namespace avx2 {
void panels(const float* a, const float* panels, float* c, size_t K, size_t first, size_t count);
}  // namespace avx2
namespace avx512 {
void panels(const float* a, const float* panels, float* c, size_t K, size_t first, size_t count);
}  // namespace avx512

}  // namespace tarnel_ep_cpu::kernels::matmul::f32_gemv
