// A row split into its even and odd columns with 8-lane shuffles: the
// stride-2 paths of Conv and of the pools read each phase as a run instead of
// gathering every second value per tap.
//
// Include only from *_avx2.cpp files compiled with AVX2; internal linkage, so
// no unit compiled with other flags can lend it its copy.
#pragma once

#include <immintrin.h>

#include <cstddef>

namespace tarnel_ep_cpu::kernels {
namespace {

// even[j] = in[2j], odd[j] = in[2j + 1], for the values below n.
[[gnu::always_inline]] inline void split_row_pairs(const float* in, size_t n, float* even, float* odd) {
  size_t j = 0;
  for (; 2 * j + 16 <= n; j += 8) {
    const __m256 lo = _mm256_loadu_ps(in + 2 * j), hi = _mm256_loadu_ps(in + 2 * j + 8);
    const __m256 e = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 o = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    _mm256_storeu_ps(even + j, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(e), _MM_SHUFFLE(3, 1, 2, 0))));
    _mm256_storeu_ps(odd + j, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(o), _MM_SHUFFLE(3, 1, 2, 0))));
  }
  for (; 2 * j < n; ++j) {
    even[j] = in[2 * j];
    if (2 * j + 1 < n) odd[j] = in[2 * j + 1];
  }
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels
