/*
 * Computes dot products of one vector with a range of rows of a row-major float weight, by moving
 * the weight pointer to the first row and passing the range to the AVX-512 unit, the AVX2 unit or
 * the scalar loop.
 */
#include "ep_cpu/kernels/matmul_nbits/gemv_nk.h"

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/matmul_nbits/gemv_nk_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

float gemv_nk_row_scalar(const float* w, const float* x, size_t k) {
  float p[16] = {};
  const size_t whole = k / 16 * 16;
  for (size_t c = 0; c < whole; c += 16) {
    for (size_t j = 0; j < 16; ++j) {
      // The product is rounded before the addition, as in the vector forms; fusing the two would
      // change the bits.
      const float prod = w[c + j] * x[c + j];
      p[j] = p[j] + prod;
    }
  }
  // With k = 20, elements 16 to 19 are summed here.
  float t = 0.0f;
  for (size_t i = whole; i < k; ++i) {
    const float prod = w[i] * x[i];
    t = t + prod;
  }
  if (k < 16) return t;
  float r = p[0];
  for (size_t j = 1; j < 16; ++j) r = r + p[j];
  return r + t;
}

void gemv_nk_rows(const float* w, const float* x, size_t k, size_t first_row, std::span<float> out) {
  const float* rows = w + first_row * k;
  static const bool avx512 = has_isa(IsaTier::Avx512);
  static const bool avx2 = has_isa(IsaTier::Avx2);
  if (avx512) {
    avx512::gemv_nk_rows(rows, x, k, out.size(), out.data());
  } else if (avx2) {
    avx2::gemv_nk_rows(rows, x, k, out.size(), out.data());
  } else {
    for (size_t i = 0; i < out.size(); ++i) out[i] = gemv_nk_row_scalar(rows + i * k, x, k);
  }
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
