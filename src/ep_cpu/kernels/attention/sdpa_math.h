// The arithmetic of the attention rows in portable form, and the table of row
// kernels the rows use: the AVX-512 or AVX2/FMA kernels of sdpa_isa.h when the
// CPU has them, these otherwise.
//
// The exponentials are the system's own, faithful to about one unit in the
// last place; their vector forms give exactly these bits, so the softmax
// weights do not depend on the path. The dot products and the value sums
// differ between the forms only in their summation order (the vector dot
// sums in blocks; the portable one in element order).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::sdpa {

// e^x in f32. NaN gives NaN, results below the smallest subnormal 0, above
// the largest finite value infinity.
float exp_f32(float x);
// e^x evaluated in f64 and rounded once to f32.
float exp_precise(float x);

// The kernels of one row. Every pointer range is valid for its count.
struct RowKernels {
  float (*dot)(const float* a, size_t n, const float* b);
  // scores[i] = dot(q, keys + i * d) * scale for i < n.
  void (*dot_rows)(const float* q, const float* keys, size_t d, size_t n, float scale, float* scores);
  void (*axpy)(float* y, size_t n, const float* x, float alpha);
  // out[0, dv) += w[t] * values[t * ld, +dv) for each t < n with w[t] != 0.
  void (*accumulate_rows)(float* out, size_t dv, const float* values, size_t ld, const float* w, size_t n);
  // x[i] = exp(x[i] - m), in f32 or through f64.
  void (*exp_shifted)(float* x, size_t n, float m);
  void (*exp_shifted_precise)(float* x, size_t n, float m);
  float (*max_ignoring_nan)(const float* x, size_t n);
  // x[i] *= s for i < n, each product rounded once.
  void (*scale)(float* x, size_t n, float s);
  // The same, answering max_ignoring_nan of the products: one pass where a
  // row's scores need both.
  float (*scale_max)(float* x, size_t n, float s);
  // Whether no x[i] is infinite or NaN.
  bool (*all_finite)(const float* x, size_t n);
};

// The portable kernels: products summed in element order, multiply and add
// rounded separately.
const RowKernels& portable_row_kernels();
// The AVX2/FMA kernels; only valid to call on a CPU with both.
const RowKernels& avx2_row_kernels();
// The same with the 16-lane forms where they exist (the same bits); only
// valid to call on a CPU with AVX-512 as well.
const RowKernels& avx512_row_kernels();
// The kernels the rows use: the widest the CPU has, unless a
// testing::ForcePortableRows is alive.
const RowKernels& row_kernels();

// The softmax of one row of scores in place, as every core row takes it: two
// passes over the stored scores; a row with no score above -infinity gives
// zeros, or NaN throughout when it holds a NaN.
void softmax_row(const RowKernels& k, std::span<float> scores);

inline constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// A row driver's bounds check on the operands it was handed.
inline void require(bool ok, const char* what) {
  if (!ok) tarnel_ir::fault(tarnel_ir::cat("attention core: ", what, " is out of bounds"));
}

inline bool any_nan(std::span<const float> x) {
  return std::any_of(x.begin(), x.end(), [](float v) { return std::isnan(v); });
}

namespace testing {
// While alive, row_kernels() answers the portable kernels on every thread.
class ForcePortableRows {
 public:
  ForcePortableRows();
  ~ForcePortableRows();
  ForcePortableRows(const ForcePortableRows&) = delete;
  ForcePortableRows& operator=(const ForcePortableRows&) = delete;
};
}  // namespace testing

}  // namespace tarnel_ep_cpu::kernels::sdpa
