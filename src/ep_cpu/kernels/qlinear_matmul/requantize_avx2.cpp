// The requantization of QLinearMatMul eight values at a time (the steps and
// why they are exact: requant256_body.h). Compiled with AVX2; entered only
// after the run-time feature test.
#include <immintrin.h>

#include <cstring>

#include "ep_cpu/kernels/qlinear_matmul/requantize_isa.h"

namespace tarnel_ep_cpu::kernels::qlinear_matmul::avx2 {

namespace {
#include "ep_cpu/kernels/qgemm/requant256_body.h"
}  // namespace

size_t requantize_row(const int32_t* acc, const float* m, float m0, int32_t zy, bool y_signed, size_t n,
                      uint8_t* dst) {
  const Requant256 rq(zy, y_signed);
  const __m256 mul0 = _mm256_set1_ps(m0);
  const size_t whole = n / 8 * 8;
  for (size_t j = 0; j < whole; j += 8) {
    const __m256 mul = m ? _mm256_loadu_ps(m + j) : mul0;
    const __m256i sums = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + j));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + j), rq.bytes(sums, mul, y_signed));
  }
  return whole;
}

}  // namespace tarnel_ep_cpu::kernels::qlinear_matmul::avx2
