// Eight outputs at a time; a stride-2 tap takes the even lanes of sixteen
// inputs. Compiled with AVX2; entered only after the run-time feature test.
#include <immintrin.h>

#include "ep_cpu/kernels/pooling/pool_rows_isa.h"
#include "ep_cpu/kernels/lanes/row_phases_avx2.h"

namespace tarnel_ep_cpu::kernels::pooling::avx2 {

namespace {

inline __m256 taps(const float* v, size_t stride) {
  if (stride == 1) return _mm256_loadu_ps(v);
  // Even lanes of v[0..7] and v[8..15], then the two 128-bit halves in order.
  const __m256 even = _mm256_shuffle_ps(_mm256_loadu_ps(v), _mm256_loadu_ps(v + 8), _MM_SHUFFLE(2, 0, 2, 0));
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), _MM_SHUFFLE(3, 1, 2, 0)));
}

}  // namespace

void sum_run(float* w, const float* v, size_t stride, size_t n) {
  size_t o = 0;
  // The last block of a stride-2 run would read one input past its last tap.
  const size_t safe = stride == 1 ? n : (n > 0 ? n - 1 : 0);
  for (; o + 8 <= safe; o += 8) _mm256_storeu_ps(w + o, _mm256_add_ps(_mm256_loadu_ps(w + o), taps(v + o * stride, stride)));
  for (; o < n; ++o) w[o] = w[o] + v[o * stride];
}

void max_run(float* w, const float* v, size_t stride, size_t n) {
  size_t o = 0;
  const size_t safe = stride == 1 ? n : (n > 0 ? n - 1 : 0);
  // max(a, b) answers b unless a > b: the scalar rule with a = v.
  for (; o + 8 <= safe; o += 8) _mm256_storeu_ps(w + o, _mm256_max_ps(taps(v + o * stride, stride), _mm256_loadu_ps(w + o)));
  for (; o < n; ++o) w[o] = v[o * stride] > w[o] ? v[o * stride] : w[o];
}

void split_pairs(const float* row, size_t width, float* even, float* odd) { split_row_pairs(row, width, even, odd); }

}  // namespace tarnel_ep_cpu::kernels::pooling::avx2
