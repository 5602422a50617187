// Compiled with FMA: every step is one fused multiply-add, as in the scalar
// chain's std::fma.
#include <immintrin.h>

#include <cmath>

#include "ep_cpu/kernels/einsum/row_bt.h"

namespace tarnel_ep_cpu::kernels::einsum::avx2 {
namespace {

// Rows r[0..7] of an 8 x 8 block into its columns, in registers.
[[gnu::always_inline]] inline void transpose8(__m256 r[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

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
