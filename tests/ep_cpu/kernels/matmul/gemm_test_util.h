// Shared helpers of the matrix-engine tests: seeded operands, a double
// precision reference and an error bound in units of the f32 epsilon.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ir/half.h"
#include "ir/dtype.h"

namespace gemm_test {

inline std::vector<float> random_floats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Half operands as the engines read them: bits of Float16 or BFloat16 values
// rounded from random_floats.
inline std::vector<uint16_t> random_half(tarnel_ir::DataType t, size_t n, uint32_t seed) {
  const auto f = random_floats(n, seed);
  std::vector<uint16_t> h(n);
  for (size_t i = 0; i < n; ++i) {
    h[i] = t == tarnel_ir::DataType::BFloat16 ? tarnel_ir::f32_to_bf16_bits(f[i]) : tarnel_ir::f32_to_f16_bits(f[i]);
  }
  return h;
}

inline float widen(tarnel_ir::DataType t, uint16_t v) {
  return t == tarnel_ir::DataType::BFloat16 ? tarnel_ir::bf16_bits_to_f32(v) : tarnel_ir::f16_bits_to_f32(v);
}

// Reference C[i, j] = sum_k A(i, k) * B(k, j) in double, with element
// accessors so that strided, transposed and half operands share it.
template <class GetA, class GetB>
void reference(size_t M, size_t K, size_t N, GetA&& a, GetB&& b, std::vector<double>& c, std::vector<double>& mag) {
  c.assign(M * N, 0.0);
  mag.assign(M * N, 0.0);
  for (size_t i = 0; i < M; ++i) {
    for (size_t j = 0; j < N; ++j) {
      double s = 0, m = 0;
      for (size_t k = 0; k < K; ++k) {
        const double p = static_cast<double>(a(i, k)) * static_cast<double>(b(k, j));
        s += p;
        m += std::fabs(p);
      }
      c[i * N + j] = s;
      mag[i * N + j] = m;
    }
  }
}

// f32 accumulation of K products: each of the K additions and products may
// round by half an epsilon of the running magnitude; 2K epsilons covers every
// summation order the engines use.
inline void expect_close(const float* got, const std::vector<double>& want, const std::vector<double>& mag, size_t K,
                         const std::string& what, double extra_rel = 0.0) {
  const double eps = 1.1920928955078125e-7;
  size_t bad = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const double tol = (2.0 * static_cast<double>(K + 1) * eps + extra_rel) * mag[i] + 1e-30;
    if (!(std::fabs(static_cast<double>(got[i]) - want[i]) <= tol)) {
      if (++bad <= 3) {
        ADD_FAILURE() << what << ": element " << i << " got " << got[i] << " want " << want[i] << " tol " << tol;
      }
    }
  }
  EXPECT_EQ(bad, 0u) << what;
}

inline bool same_bits(const float* x, const float* y, size_t n) { return std::memcmp(x, y, n * sizeof(float)) == 0; }

// Sizes straddling the 6 x 16 tile and the 4 x 4 / 8-wide blocks.
inline const std::vector<size_t>& edge_sizes() {
  static const std::vector<size_t> s = {1, 5, 6, 7, 15, 16, 17, 63, 64, 65};
  return s;
}

}  // namespace gemm_test
