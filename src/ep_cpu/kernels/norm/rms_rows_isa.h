// The ISA bodies of the RMS row routines (rms_rows.h), on raw arrays of n
// values. Enter only after the feature test: AVX-512F, or AVX2.
#pragma once

#include <cstddef>

namespace tarnel_ep_cpu::kernels::rms_rows::avx512 {
float sum_of_squares(const float* x, size_t n);
// bias may be null.
float assemble_and_sum_of_squares(const float* x, const float* skip, const float* bias, float* out, size_t n);
void normalize_and_scale(const float* x, float* out, const float* scale, float inv, size_t n);
}  // namespace tarnel_ep_cpu::kernels::rms_rows::avx512

namespace tarnel_ep_cpu::kernels::rms_rows::avx2 {
float sum_of_squares(const float* x, size_t n);
// bias may be null.
float assemble_and_sum_of_squares(const float* x, const float* skip, const float* bias, float* out, size_t n);
void normalize_and_scale(const float* x, float* out, const float* scale, float inv, size_t n);
}  // namespace tarnel_ep_cpu::kernels::rms_rows::avx2
