// Raw-pointer vector bodies of the float arithmetic fast paths (see
// elementwise_fast.h); no inline code. Every function needs AVX2 and serves
// the codes Sub 0, Mul 1, Div 2 and Sum 6 only, giving the bits of the scalar
// rule (IEEE operations, no contraction, a true division). With `stream` the
// results bypass the caches (non-temporal stores, fenced before returning):
// for outputs far larger than the last-level cache, which would only be
// evicted again, this saves the read-for-ownership of every output line.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::elementwise::avx2 {

// o[i] = a[i] op b[i] for i < n.
void f32_vv(uint8_t op, const float* a, const float* b, float* o, size_t n, bool stream = false);
// o[i] = a[i] op b.
void f32_vs(uint8_t op, const float* a, float b, float* o, size_t n, bool stream = false);
// o[i] = a op b[i].
void f32_sv(uint8_t op, float a, const float* b, float* o, size_t n, bool stream = false);

void f64_vv(uint8_t op, const double* a, const double* b, double* o, size_t n, bool stream = false);
void f64_vs(uint8_t op, const double* a, double b, double* o, size_t n, bool stream = false);
void f64_sv(uint8_t op, double a, const double* b, double* o, size_t n, bool stream = false);

}  // namespace tarnel_ep_cpu::kernels::elementwise::avx2
