// AVX2 micro-kernels of the half-precision GEMM: up to 4 rows by 8 columns,
// one 8-lane accumulator per row.
#include <immintrin.h>

#include <cstddef>

#include "ep_cpu/kernels/half_gemm_isa.h"

namespace tarnel_ep_cpu::kernels::half_gemm::avx2 {

namespace {

// The fused form rounds once per step and the other rounds after the product and again after the
// sum, so the two kernels can differ in the last bits.
template <bool kFused>
inline __m256 step(__m256 a, __m256 b, __m256 acc) {
  if constexpr (kFused) {
    return _mm256_fmadd_ps(a, b, acc);
  } else {
    return _mm256_add_ps(acc, _mm256_mul_ps(a, b));
  }
}

// Adds the product of kRows rows of ap and kc rows of bp to out. Rows of ap lie kc floats apart:
// with kc = 3, row 2, k = 1 is ap[7]. Eight floats are read per bp row and eight read and written
// per out row, so both must have full width even where fewer columns matter.
template <bool kFused, size_t kRows>
void kernel(const float* ap, size_t kc, const float* bp, size_t ldb, float* out, size_t ldo) {
  __m256 acc[kRows];
  for (size_t r = 0; r < kRows; ++r) acc[r] = _mm256_setzero_ps();
  for (size_t k = 0; k < kc; ++k) {
    const __m256 b = _mm256_loadu_ps(bp + k * ldb);
    for (size_t r = 0; r < kRows; ++r) acc[r] = step<kFused>(_mm256_broadcast_ss(ap + r * kc + k), b, acc[r]);
  }
  for (size_t r = 0; r < kRows; ++r) {
    float* o = out + r * ldo;
    _mm256_storeu_ps(o, _mm256_add_ps(_mm256_loadu_ps(o), acc[r]));
  }
}

template <bool kFused>
void dispatch(const float* ap, size_t kc, const float* bp, size_t ldb, float* out, size_t ldo, size_t mr) {
  // Any mr outside 1 to 3 runs four rows, 0 included, so callers must keep mr within 1 to 4.
  switch (mr) {
    case 1: return kernel<kFused, 1>(ap, kc, bp, ldb, out, ldo);
    case 2: return kernel<kFused, 2>(ap, kc, bp, ldb, out, ldo);
    case 3: return kernel<kFused, 3>(ap, kc, bp, ldb, out, ldo);
    default: return kernel<kFused, 4>(ap, kc, bp, ldb, out, ldo);
  }
}

}  // namespace

void micro_kernel_avx2_fma(const float* ap, size_t kc, const float* bp, size_t ldb, float* out, size_t ldo,
                           size_t mr) {
  dispatch<true>(ap, kc, bp, ldb, out, ldo, mr);
}

void micro_kernel_avx2(const float* ap, size_t kc, const float* bp, size_t ldb, float* out, size_t ldo, size_t mr) {
  dispatch<false>(ap, kc, bp, ldb, out, ldo, mr);
}

}  // namespace tarnel_ep_cpu::kernels::half_gemm::avx2
