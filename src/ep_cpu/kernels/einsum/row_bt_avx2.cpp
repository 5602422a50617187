// Compiled with FMA: every step is one fused multiply-add, as in the scalar
// chain's std::fma.
#include <immintrin.h>

#include <cmath>

#include "ep_cpu/kernels/einsum/row_bt.h"
#include "ep_cpu/kernels/lanes/transpose8_avx.h"

namespace tarnel_ep_cpu::kernels::einsum::avx2 {
namespace {

// Outputs [0, 8 G): G independent chains, so that the latency of one chain's
// fused steps hides behind the others'.
template <size_t G>
[[gnu::always_inline]] inline void block(const float* a, const float* b, size_t ldb, float* out, size_t K) {
  __m256 acc[G];
  for (size_t g = 0; g < G; ++g) acc[g] = _mm256_setzero_ps();
  size_t k = 0;
  for (; k + 8 <= K; k += 8) {
    for (size_t g = 0; g < G; ++g) {
      __m256 r[8];
      for (size_t i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(b + (8 * g + i) * ldb + k);
      transpose8(r);
      for (size_t i = 0; i < 8; ++i) acc[g] = _mm256_fmadd_ps(_mm256_broadcast_ss(a + k + i), r[i], acc[g]);
    }
  }
  for (; k < K; ++k) {
    for (size_t g = 0; g < G; ++g) {
      const float* p = b + 8 * g * ldb + k;
      const __m256 col = _mm256_setr_ps(p[0], p[ldb], p[2 * ldb], p[3 * ldb], p[4 * ldb], p[5 * ldb], p[6 * ldb],
                                        p[7 * ldb]);
      acc[g] = _mm256_fmadd_ps(_mm256_broadcast_ss(a + k), col, acc[g]);
    }
  }
  for (size_t g = 0; g < G; ++g) _mm256_storeu_ps(out + 8 * g, acc[g]);
}

}  // namespace

void row_times_bt(const float* a, const float* b, size_t ldb, float* out, size_t K, size_t n) {
  size_t j = 0;
  for (; j + 32 <= n; j += 32) block<4>(a, b + j * ldb, ldb, out + j, K);
  for (; j + 8 <= n; j += 8) block<1>(a, b + j * ldb, ldb, out + j, K);
  for (; j < n; ++j) {
    float acc = 0.0f;
    for (size_t k = 0; k < K; ++k) acc = std::fma(a[k], b[j * ldb + k], acc);
    out[j] = acc;
  }
}

}  // namespace tarnel_ep_cpu::kernels::einsum::avx2
