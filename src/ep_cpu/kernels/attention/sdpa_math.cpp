/*
 * Computes the two exponentials and the portable row loops, and gathers each instruction set's
 * loops into a RowKernels table that callers reach through row_kernels(). The portable exp_shifted
 * loops call exp_f32 or exp_precise per element, and scale_max chains scale and max. The only
 * mutable shared state is an atomic count of live ForcePortableRows objects, which overrides the
 * CPU-based choice while it is above zero.
 */
#include "ep_cpu/kernels/attention/sdpa_math.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/attention/sdpa_exp_constants.h"
#include "ep_cpu/kernels/attention/sdpa_isa.h"

namespace tarnel_ep_cpu::kernels::sdpa {

namespace ec = exp_constants;

namespace {

float f32_from_bits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

double f64_from_bits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

// The clamps keep a NaN: a comparison with NaN is false and leaves x.
float clamp_keeping_nan(float x, float lo, float hi) {
  x = hi < x ? hi : x;
  return lo > x ? lo : x;
}

}  // namespace

// Splits x into n * ln 2 + r, evaluates a polynomial in the small remainder r, then multiplies by
// 2^n. Subtracting ln 2 in a high and a low part keeps r accurate when n is large.
float exp_f32(float x) {
  // A NaN has to leave here, because converting it to int32_t further down would be undefined.
  if (std::isnan(x)) return x;
  x = clamp_keeping_nan(x, ec::kF32Low, ec::kF32High);
  const float n = std::nearbyint(x * ec::kF32Log2e);
  float r = std::fma(n, -ec::kF32Ln2Hi, x);
  r = std::fma(n, -ec::kF32Ln2Lo, r);
  float p = ec::kF32Poly[5];
  for (int i = 4; i >= 0; --i) p = std::fma(p, r, ec::kF32Poly[i]);
  const float y = std::fma(p, r * r, r) + 1.0f;
  const int32_t k = static_cast<int32_t>(n);
  // 2^k is applied as two factors, since one float exponent field cannot hold every k. For k = 128
  // a single field would be 255, the infinity pattern, while 64 + 64 gives 191 twice; for k = -149
  // the halves -75 and -74 give the valid fields 52 and 53.
  const int32_t k1 = k >> 1, k2 = k - k1;
  return (y * f32_from_bits(static_cast<uint32_t>(k1 + 127) << 23)) *
         f32_from_bits(static_cast<uint32_t>(k2 + 127) << 23);
}

float exp_precise(float xf) {
  if (std::isnan(xf)) return xf;
  double x = xf;
  x = ec::kF64High < x ? ec::kF64High : x;
  x = ec::kF64Low > x ? ec::kF64Low : x;
  const double n = std::nearbyint(x * ec::kF64Log2e);
  double r = std::fma(n, -ec::kF64Ln2Hi, x);
  r = std::fma(n, -ec::kF64Ln2Lo, r);
  // This table runs from the highest power down, the reverse of kF32Poly, and includes the
  // constant term.
  double p = ec::kF64Poly[0];
  for (int i = 1; i < 12; ++i) p = std::fma(p, r, ec::kF64Poly[i]);
  const int64_t k = static_cast<int64_t>(n);
  return static_cast<float>(p * f64_from_bits(static_cast<uint64_t>(k + 1023) << 52));
}

namespace {

float dot_portable(const float* a, size_t n, const float* b) {
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

void dot_rows_portable(const float* q, const float* keys, size_t d, size_t n, float scale, float* scores) {
  for (size_t t = 0; t < n; ++t) scores[t] = dot_portable(q, d, keys + t * d) * scale;
}

void axpy_portable(float* y, size_t n, const float* x, float alpha) {
  for (size_t i = 0; i < n; ++i) y[i] += alpha * x[i];
}

void accumulate_rows_portable(float* out, size_t dv, const float* values, size_t ld, const float* w, size_t n) {
  for (size_t t = 0; t < n; ++t) {
    // Skipping a zero weight is more than a shortcut: 0 times an infinite or NaN value would put
    // NaN into out. A NaN weight compares unequal to zero and is still applied.
    if (w[t] != 0.0f) axpy_portable(out, dv, values + t * ld, w[t]);
  }
}

void exp_shifted_portable(float* x, size_t n, float m) {
  for (size_t i = 0; i < n; ++i) x[i] = exp_f32(x[i] - m);
}

void exp_shifted_precise_portable(float* x, size_t n, float m) {
  for (size_t i = 0; i < n; ++i) x[i] = exp_precise(x[i] - m);
}

float max_ignoring_nan_portable(const float* x, size_t n) {
  float m = -INFINITY;
  for (size_t i = 0; i < n; ++i) {
    // A NaN fails the comparison, so an empty or all-NaN row answers -infinity.
    if (x[i] > m) m = x[i];
  }
  return m;
}

void scale_portable(float* x, size_t n, float s) {
  for (size_t i = 0; i < n; ++i) x[i] *= s;
}

float scale_max_portable(float* x, size_t n, float s) {
  scale_portable(x, n, s);
  return max_ignoring_nan_portable(x, n);
}

bool all_finite_portable(const float* x, size_t n) {
  return std::all_of(x, x + n, [](float v) { return std::isfinite(v); });
}

// A count rather than a flag lets guards overlap: with two alive, destroying one leaves 1 and the
// portable kernels stay in force.
std::atomic<int> force_portable{0};

}  // namespace

const RowKernels& portable_row_kernels() {
  // Entries are positional and must follow the field order of RowKernels. Several fields share a
  // signature, such as the two exp_shifted forms, so a swap would still compile.
  static const RowKernels k{dot_portable,         dot_rows_portable,           axpy_portable,
                            accumulate_rows_portable, exp_shifted_portable, exp_shifted_precise_portable,
                            max_ignoring_nan_portable, scale_portable, scale_max_portable,
                            all_finite_portable};
  return k;
}

const RowKernels& avx2_row_kernels() {
  static const RowKernels k{avx2::dot_avx2_fma,         avx2::dot_rows,    avx2::axpy_avx2_fma,
                            avx2::accumulate_rows, avx2::exp_shifted, avx2::exp_shifted_precise,
                            avx2::max_ignoring_nan,    avx2::scale, avx2::scale_max,
                            avx2::all_finite};
  return k;
}

const RowKernels& avx512_row_kernels() {
  static const RowKernels k{avx2::dot_avx2_fma,        avx512::dot_rows,    avx2::axpy_avx2_fma,
                            avx512::accumulate_rows,   avx512::exp_shifted, avx512::exp_shifted_precise,
                            avx512::max_ignoring_nan,  avx512::scale, avx512::scale_max,
                            avx512::all_finite};
  return k;
}

const RowKernels& row_kernels() {
  // The CPU is queried once, on the first call, while the override below is read on every call. A
  // reference obtained before a guard was created keeps pointing at its old table.
  static const RowKernels* widest = has_isa(IsaTier::Avx512) ? &avx512_row_kernels()
                                    : has_isa(IsaTier::Avx2)   ? &avx2_row_kernels()
                                                               : &portable_row_kernels();
  if (force_portable.load(std::memory_order_relaxed) != 0) return portable_row_kernels();
  return *widest;
}

namespace testing {
ForcePortableRows::ForcePortableRows() { force_portable.fetch_add(1); }
ForcePortableRows::~ForcePortableRows() { force_portable.fetch_sub(1); }
}  // namespace testing

}  // namespace tarnel_ep_cpu::kernels::sdpa
