// AVX2 micro-kernels of the half-precision GEMM: up to 4 rows by 8 columns,
// one 8-lane accumulator per row.
#include <immintrin.h>

#include <cstddef>

#include "ep_cpu/kernels/matmul/half_gemm_isa.h"

namespace tarnel_ep_cpu::kernels::half_gemm::avx2 {

namespace {

// Adds a * b to the accumulator, rounding once when fused and twice otherwise, so the two variants
// can differ in the last bits.
template <bool kFused>
inline __m256 step(__m256 a, __m256 b, __m256 acc) {
  if constexpr (kFused) {
    return _mm256_fmadd_ps(a, b, acc);
  } else {
    return _mm256_add_ps(acc, _mm256_mul_ps(a, b));
  }
}

// kRows x (8 * kGroups) columns: one accumulator per row and 8-column group.
template <bool kFused, size_t kRows, size_t kGroups>
void kernel(const float* ap, size_t kc, const float* bp, size_t ldb, float* out, size_t ldo) {
  // The largest shape, 4 rows by 2 groups, needs 8 accumulators, 2 B vectors and 1 broadcast,
  // which fits the 16 AVX registers.
  __m256 acc[kRows][kGroups];
#pragma GCC unroll 4
  for (size_t r = 0; r < kRows; ++r)
#pragma GCC unroll 2
    for (size_t g = 0; g < kGroups; ++g) acc[r][g] = _mm256_setzero_ps();
  for (size_t k = 0; k < kc; ++k) {
    __m256 b[kGroups];
#pragma GCC unroll 2
    // Full vectors are read whatever the caller needs, so bp must offer 8 * kGroups columns in
    // each of the kc rows.
    for (size_t g = 0; g < kGroups; ++g) b[g] = _mm256_loadu_ps(bp + k * ldb + 8 * g);
#pragma GCC unroll 4
    for (size_t r = 0; r < kRows; ++r) {
      // A is packed with row stride kc, so row r's value for step k sits at r * kc + k.
      const __m256 a = _mm256_broadcast_ss(ap + r * kc + k);
#pragma GCC unroll 2
      for (size_t g = 0; g < kGroups; ++g) acc[r][g] = step<kFused>(a, b[g], acc[r][g]);
    }
  }
#pragma GCC unroll 4
  for (size_t r = 0; r < kRows; ++r)
#pragma GCC unroll 2
    for (size_t g = 0; g < kGroups; ++g) {
      float* o = out + r * ldo + 8 * g;
      // Adding to the stored value keeps the sums of earlier K blocks, so the caller must zero out
      // before the first block.
      _mm256_storeu_ps(o, _mm256_add_ps(_mm256_loadu_ps(o), acc[r][g]));
    }
}

// Turns the runtime row count into a template argument so that the row loops have constant bounds.
// Any mr outside 1..3 lands in the 4-row kernel, so mr = 0 would still read and write four rows.
template <bool kFused, size_t kGroups>
void dispatch(const float* ap, size_t kc, const float* bp, size_t ldb, float* out, size_t ldo, size_t mr) {
  switch (mr) {
    case 1: return kernel<kFused, 1, kGroups>(ap, kc, bp, ldb, out, ldo);
    case 2: return kernel<kFused, 2, kGroups>(ap, kc, bp, ldb, out, ldo);
    case 3: return kernel<kFused, 3, kGroups>(ap, kc, bp, ldb, out, ldo);
    default: return kernel<kFused, 4, kGroups>(ap, kc, bp, ldb, out, ldo);
  }
}

}  // namespace

void micro_kernel_avx2_fma(const float* ap, size_t kc, const float* bp, size_t ldb, float* out, size_t ldo,
                           size_t mr) {
  dispatch<true, 1>(ap, kc, bp, ldb, out, ldo, mr);
}

// Reads and writes 16 columns per row, so it fits only where two whole groups remain.
void micro_kernel_avx2_fma_x2(const float* ap, size_t kc, const float* bp, size_t ldb, float* out, size_t ldo,
                              size_t mr) {
  dispatch<true, 2>(ap, kc, bp, ldb, out, ldo, mr);
}

void micro_kernel_avx2(const float* ap, size_t kc, const float* bp, size_t ldb, float* out, size_t ldo, size_t mr) {
  dispatch<false, 1>(ap, kc, bp, ldb, out, ldo, mr);
}

void micro_kernel_avx2_x2(const float* ap, size_t kc, const float* bp, size_t ldb, float* out, size_t ldo,
                          size_t mr) {
  dispatch<false, 2>(ap, kc, bp, ldb, out, ldo, mr);
}

}  // namespace tarnel_ep_cpu::kernels::half_gemm::avx2
