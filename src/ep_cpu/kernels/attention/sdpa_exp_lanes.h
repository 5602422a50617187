// The attention exponentials on whole vectors, written once over a lane set
// (lanes_avx2.h, lanes_avx512.h) so that every tier evaluates the portable
// expressions of sdpa_math.cpp with the same operations lane for lane.
//
// Include only from the ISA units.
#pragma once

#include "ep_cpu/kernels/attention/sdpa_exp_constants.h"

namespace tarnel_ep_cpu::kernels::sdpa {
namespace {

// exp_f32 of every lane.
template <class V>
[[gnu::always_inline]] inline typename V::F exp_lanes(typename V::F x) {
  namespace ec = exp_constants;
  x = V::min(V::splat(ec::kF32High), x);  // a NaN x stays
  x = V::max(V::splat(ec::kF32Low), x);
  const typename V::F n = V::round_nearest(V::mul(x, V::splat(ec::kF32Log2e)));
  typename V::F r = V::fmadd(n, V::splat(-ec::kF32Ln2Hi), x);
  r = V::fmadd(n, V::splat(-ec::kF32Ln2Lo), r);
  typename V::F p = V::splat(ec::kF32Poly[5]);
  for (int i = 4; i >= 0; --i) p = V::fmadd(p, r, V::splat(ec::kF32Poly[i]));
  const typename V::F y = V::add(V::fmadd(p, V::mul(r, r), r), V::splat(1.0f));
  const typename V::I k = V::to_i32(n);
  const typename V::I k1 = V::template sar<1>(k);
  const typename V::I k2 = V::sub_i32(k, k1);
  const typename V::I bias = V::splat_i32(127);
  const typename V::F s1 = V::bits_f(V::template shl<23>(V::add_i32(k1, bias)));
  const typename V::F s2 = V::bits_f(V::template shl<23>(V::add_i32(k2, bias)));
  return V::mul(V::mul(y, s1), s2);
}

// exp_precise of every lane of a half vector, in double precision.
template <class V>
[[gnu::always_inline]] inline typename V::Half exp_half_precise(typename V::Half xf) {
  namespace ec = exp_constants;
  using W = typename V::Wide;
  typename W::F x = W::widen(xf);
  x = W::min(W::splat(ec::kF64High), x);
  x = W::max(W::splat(ec::kF64Low), x);
  const typename W::F n = W::round_nearest(W::mul(x, W::splat(ec::kF64Log2e)));
  typename W::F r = W::fmadd(n, W::splat(-ec::kF64Ln2Hi), x);
  r = W::fmadd(n, W::splat(-ec::kF64Ln2Lo), r);
  typename W::F p = W::splat(ec::kF64Poly[0]);
  for (int i = 1; i < 12; ++i) p = W::fmadd(p, r, W::splat(ec::kF64Poly[i]));
  // n is integral and small: adding 1.5 * 2^52 leaves it in the low mantissa bits.
  const typename W::F magic = W::splat(6755399441055744.0);
  const typename W::I k = W::sub_i64(W::bits_i(W::add(n, magic)), W::bits_i(magic));
  const typename W::I e = W::template shl<52>(W::add_i64(k, W::splat_i64(1023)));
  return W::narrow(W::mul(p, W::bits_f(e)));
}

template <class V>
[[gnu::always_inline]] inline typename V::F exp_lanes_precise(typename V::F x) {
  return V::join(exp_half_precise<V>(V::low(x)), exp_half_precise<V>(V::high(x)));
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::sdpa
