// Sequential row folds, eight rows at a time: each of the eight lanes walks
// one row strictly in index order, so every row gets exactly the roundings of
// a plain scalar loop over it, while eight rows share the latency of the
// chain. The AVX2 bodies; enter only after has_isa(IsaTier::Avx2).
#pragma once

#include <cstddef>

namespace tarnel_ep_cpu::kernels::row_sums::avx2 {

// How one element meets its row's accumulator.
enum class Fold {
  Sum,         // a + x
  SumSquare,   // a + x * x (product rounded first)
  SumAbs,      // a + |x|
  SquaredDev,  // a + (x - c) * (x - c) with the row's own c
  Max,         // NaN sticks; the larger, the later on equal values
  Min,         // NaN sticks; the smaller, the later on equal values
};

// Rows k = 0..7 start at x + k * stride and hold n values; acc[k] (and c[k]
// for SquaredDev) are row k's accumulator (and centre).
void fold8(Fold fold, const float* x, size_t stride, size_t n, float* acc, const float* c);

// fold8 over 32 rows (k = 0..31) at once: four independent chains hide the
// latency of the Max and Min steps. Every row's result is fold8's.
void fold32(Fold fold, const float* x, size_t stride, size_t n, float* acc, const float* c);

// acc[i] = fold(acc[i], row[i]) for i < n: one step of n independent
// accumulators (SquaredDev is not served).
void fold_into(Fold fold, const float* row, size_t n, float* acc);

// y[i] = ((x[i] - m) * inv) * scale[i], then + bias[i] when bias is not
// null: every step rounded on its own, as the scalar loop does.
void normalize(const float* x, size_t n, const float* scale, const float* bias, float m, float inv, float* y);

// y[i] = ((x[i] - m) * inv) * s + b, every step rounded on its own.
void normalize_affine(const float* x, size_t n, float m, float inv, float s, float b, float* y);
// y[i] = ((x[i] - m) / d) * s + b, every step rounded on its own; with
// `relu`, then +0 where 0 > y[i] (NaN and -0 kept).
void divide_affine(const float* x, size_t n, float m, float d, float s, float b, float* y, bool relu = false);

}  // namespace tarnel_ep_cpu::kernels::row_sums::avx2
