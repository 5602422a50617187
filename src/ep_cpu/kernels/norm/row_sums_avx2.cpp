// The eight-row folds. Compiled with -ffp-contract=off, so that the product
// and the sum of SumSquare and SquaredDev stay two roundings, as in the
// scalar loops they stand in for.
#include <immintrin.h>

#include "ep_cpu/kernels/lanes/transpose8_avx.h"
#include "ep_cpu/kernels/norm/row_sums_isa.h"

namespace tarnel_ep_cpu::kernels::row_sums::avx2 {
namespace {

// step runs once per vector in the innermost loops, so it has to be inlined for the accumulator to
// stay in a register instead of passing through a call.
#define TARNEL_RS_INLINE [[gnu::always_inline]] inline

// Folds one vector into eight accumulators, lane by lane. F is a template argument, so each
// instantiation keeps a single branch and the loops test nothing per element. Only SquaredDev
// reads c.
template <Fold F>
TARNEL_RS_INLINE __m256 step(__m256 a, __m256 x, __m256 c) {
  if constexpr (F == Fold::Sum) {
    return _mm256_add_ps(a, x);
  } else if constexpr (F == Fold::SumSquare) {
    return _mm256_add_ps(a, _mm256_mul_ps(x, x));
  } else if constexpr (F == Fold::SumAbs) {
    // -0.0f has just the sign bit set, so andnot clears that bit: -3.5 becomes 3.5, and a NaN
    // stays a NaN.
    return _mm256_add_ps(a, _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x));
  } else if constexpr (F == Fold::SquaredDev) {
    const __m256 d = _mm256_sub_ps(x, c);
    return _mm256_add_ps(a, _mm256_mul_ps(d, d));
  } else {
    // Take x where a is not NaN and x is NaN or wins the comparison.
    const __m256 a_nan = _mm256_cmp_ps(a, a, _CMP_UNORD_Q);
    const __m256 x_nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
    // Both comparisons are ordered, hence false on NaN, which is why x_nan is or-ed in separately.
    // They include equality so that the later of two equal values is kept: Max of a = +0 and x =
    // -0 yields -0.
    const __m256 wins = F == Fold::Max ? _mm256_cmp_ps(x, a, _CMP_GE_OQ) : _mm256_cmp_ps(x, a, _CMP_LE_OQ);
    // a_nan vetoes the replacement. With a = 2, x = NaN the lane becomes NaN; a following x = 5
    // then finds a NaN and leaves it in place.
    return _mm256_blendv_ps(a, x, _mm256_andnot_ps(a_nan, _mm256_or_ps(x_nan, wins)));
  }
}

// G groups of eight rows (group g starts at row 8g): the groups' chains are
// independent, so they overlap in the core while each stays in order.
template <Fold F, int G>
void fold_rows(const float* x, size_t stride, size_t n, float* acc, const float* centre) {
  __m256 a[G], c[G];
  for (int g = 0; g < G; ++g) {
    a[g] = _mm256_loadu_ps(acc + 8 * g);
    // A null centre is allowed for the folds that ignore c; zeros only give the register a defined
    // value.
    c[g] = centre ? _mm256_loadu_ps(centre + 8 * g) : _mm256_setzero_ps();
  }
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int g = 0; g < G; ++g) {
      const float* xg = x + 8 * g * stride + i;
      __m256 r[8];
      for (int k = 0; k < 8; ++k) r[k] = _mm256_loadu_ps(xg + k * stride);
      // Before this, r[k] holds eight consecutive elements of row k; after it, r[j] holds element
      // i + j of the eight rows, so lane k keeps belonging to row k.
      transpose8(r);
      // j must ascend: it is the element index within each row, and another order would change the
      // roundings of the sums.
      for (int j = 0; j < 8; ++j) a[g] = step<F>(a[g], r[j], c[g]);
    }
  }
  // The tail takes one column at a time and so reads nothing past n. For n = 19 the blocks cover
  // columns 0 to 15 and this loop covers 16, 17 and 18.
  for (; i < n; ++i) {
    for (int g = 0; g < G; ++g) {
      const float* xg = x + 8 * g * stride + i;
      const __m256 v = _mm256_setr_ps(xg[0], xg[stride], xg[2 * stride], xg[3 * stride], xg[4 * stride],
                                      xg[5 * stride], xg[6 * stride], xg[7 * stride]);
      a[g] = step<F>(a[g], v, c[g]);
    }
  }
  // The accumulators were loaded from acc at the start, so the caller must seed them, and a second
  // call can continue a row where the first stopped.
  for (int g = 0; g < G; ++g) _mm256_storeu_ps(acc + 8 * g, a[g]);
}

template <int G>
void fold_groups(Fold fold, const float* x, size_t stride, size_t n, float* acc, const float* c) {
  // Turns the runtime fold into a template argument once per call, outside the loops.
  switch (fold) {
    case Fold::Sum: return fold_rows<Fold::Sum, G>(x, stride, n, acc, c);
    case Fold::SumSquare: return fold_rows<Fold::SumSquare, G>(x, stride, n, acc, c);
    case Fold::SumAbs: return fold_rows<Fold::SumAbs, G>(x, stride, n, acc, c);
    case Fold::SquaredDev: return fold_rows<Fold::SquaredDev, G>(x, stride, n, acc, c);
    case Fold::Max: return fold_rows<Fold::Max, G>(x, stride, n, acc, c);
    case Fold::Min: return fold_rows<Fold::Min, G>(x, stride, n, acc, c);
  }
}

}  // namespace

void fold8(Fold fold, const float* x, size_t stride, size_t n, float* acc, const float* c) {
  fold_groups<1>(fold, x, stride, n, acc, c);
}

// Reads and writes 32 floats at acc, and 32 at c when it is given; the groups start at rows 0, 8,
// 16 and 24.
void fold32(Fold fold, const float* x, size_t stride, size_t n, float* acc, const float* c) {
  fold_groups<4>(fold, x, stride, n, acc, c);
}

// Here the lanes are eight neighbouring accumulators rather than eight rows, so no transpose is
// needed and each acc element gets exactly one step.
void fold_into(Fold fold, const float* row, size_t n, float* acc) {
  auto run = [&]<Fold F>() {
    const __m256 zero = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      _mm256_storeu_ps(acc + i, step<F>(_mm256_loadu_ps(acc + i), _mm256_loadu_ps(row + i), zero));
    }
    if (i < n) {
      // Pads the remainder to a full vector so that nothing beyond n is loaded or stored. For n =
      // 11, lanes 0 to 2 carry elements 8 to 10; lanes 3 to 7 fold zeros and are dropped.
      alignas(32) float a[8] = {}, r[8] = {};
      for (size_t k = i; k < n; ++k) a[k - i] = acc[k], r[k - i] = row[k];
      _mm256_store_ps(a, step<F>(_mm256_load_ps(a), _mm256_load_ps(r), zero));
      for (size_t k = i; k < n; ++k) acc[k] = a[k - i];
    }
  };
  switch (fold) {
    case Fold::Sum: return run.template operator()<Fold::Sum>();
    case Fold::SumSquare: return run.template operator()<Fold::SumSquare>();
    case Fold::SumAbs: return run.template operator()<Fold::SumAbs>();
    case Fold::Max: return run.template operator()<Fold::Max>();
    case Fold::Min: return run.template operator()<Fold::Min>();
    // There is no centre parameter, so acc is left unchanged.
    case Fold::SquaredDev: return;
  }
}

void normalize(const float* x, size_t n, const float* scale, const float* bias, float m, float inv, float* y) {
  const __m256 mv = _mm256_set1_ps(m), iv = _mm256_set1_ps(inv);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Same order of operations as the scalar tail below, so a value's result does not depend on
    // whether it lands in a block or in the tail.
    __m256 v = _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), mv), iv), _mm256_loadu_ps(scale + i));
    if (bias) v = _mm256_add_ps(v, _mm256_loadu_ps(bias + i));
    _mm256_storeu_ps(y + i, v);
  }
  for (; i < n; ++i) {
    const float v = ((x[i] - m) * inv) * scale[i];
    y[i] = bias ? v + bias[i] : v;
  }
}

// Unlike normalize with a null bias, b is added even when it is zero, so a product of -0 with b =
// +0 comes out as +0.
void normalize_affine(const float* x, size_t n, float m, float inv, float s, float b, float* y) {
  const __m256 mv = _mm256_set1_ps(m), iv = _mm256_set1_ps(inv), sv = _mm256_set1_ps(s), bv = _mm256_set1_ps(b);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 t = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), mv), iv);
    _mm256_storeu_ps(y + i, _mm256_add_ps(_mm256_mul_ps(t, sv), bv));
  }
  for (; i < n; ++i) y[i] = ((x[i] - m) * inv) * s + b;
}

namespace {

// Divides by d itself, which rounds once; multiplying by a precomputed 1 / d would round twice and
// could differ in the last bit.
template <bool kRelu>
void divide_affine_body(const float* x, size_t n, float m, float d, float s, float b, float* y) {
  const __m256 mv = _mm256_set1_ps(m), dv = _mm256_set1_ps(d), sv = _mm256_set1_ps(s), bv = _mm256_set1_ps(b);
  const __m256 zero = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 t = _mm256_div_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), mv), dv);
    __m256 v = _mm256_add_ps(_mm256_mul_ps(t, sv), bv);
    // max answers its second operand unless the first is greater: NaN and -0 pass.
    if constexpr (kRelu) v = _mm256_max_ps(zero, v);
    _mm256_storeu_ps(y + i, v);
  }
  for (; i < n; ++i) {
    const float v = ((x[i] - m) / d) * s + b;
    // 0 > v is false for NaN and for -0, so both pass through, matching the vector max above.
    y[i] = kRelu && 0.0f > v ? 0.0f : v;
  }
}

}  // namespace

void divide_affine(const float* x, size_t n, float m, float d, float s, float b, float* y, bool relu) {
  (relu ? divide_affine_body<true> : divide_affine_body<false>)(x, n, m, d, s, b, y);
}

}  // namespace tarnel_ep_cpu::kernels::row_sums::avx2
