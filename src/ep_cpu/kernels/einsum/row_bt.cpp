/*
 * Sums each output on its own along one row of b, where ldb counts floats; K of 0 writes zeros.
 */
#include "ep_cpu/kernels/einsum/row_bt.h"

#include <cmath>

namespace tarnel_ep_cpu::kernels::einsum {

void row_times_bt_scalar(const float* a, const float* b, size_t ldb, float* out, size_t K, size_t n) {
  for (size_t j = 0; j < n; ++j) {
    float acc = 0.0f;
    for (size_t k = 0; k < K; ++k) acc = std::fma(a[k], b[j * ldb + k], acc);
    out[j] = acc;
  }
}

}  // namespace tarnel_ep_cpu::kernels::einsum
