// The softmax row's exponential written once over a lane set (lanes_avx2.h,
// lanes_avx512.h), so that the 8- and 16-lane rows give each element the same
// bits.
//
// Include only from the ISA units, compiled with -ffp-contract=off: only the
// steps written as fma are fused.
#pragma once

#include <cstdint>

namespace tarnel_ep_cpu::kernels::softmax {
namespace {

// e^x = 2^t p(r) for x <= 0: the integral t and the polynomial p, shared by
// every form of the exponential so that each finishes the same two values.
template <class V>
struct ExpParts {
  typename V::F t, p;
};
template <class V>
[[gnu::always_inline]] inline ExpParts<V> exp_parts(typename V::F x) {
  using F = typename V::F;
  const F t = V::round_nearest(V::mul(x, V::splat_bits(0x3FB8AA3B)));
  F r = V::fmadd(t, V::splat_bits(0xBF318000), x);
  r = V::fmadd(t, V::splat_bits(0x395E8083), r);
  F p = V::splat_bits(0x3AB55CC0);
  p = V::fmadd(p, r, V::splat_bits(0x3C093686));
  p = V::fmadd(p, r, V::splat_bits(0x3D2AAC4D));
  p = V::fmadd(p, r, V::splat_bits(0x3E2AAA05));
  p = V::fmadd(p, r, V::splat_bits(0x3EFFFFFD));
  p = V::fmadd(p, r, V::splat_bits(0x3F800000));
  p = V::fmadd(p, r, V::splat_bits(0x3F800000));
  return {t, p};
}

// Elements at or below this (bits of -87.34) give 0: their 2^t is no longer
// a normal float.
inline constexpr uint32_t kExpCutoffBits = 0xC2AEAC4F;

// e^x for x <= 0 (x = element - row maximum). The cut-off compare is ordered,
// so a NaN lane keeps the NaN the polynomial gives it; -inf lanes land below
// the cut-off before their garbage exponent can matter.
template <class V>
[[gnu::always_inline]] inline typename V::F exp_nonpositive(typename V::F x) {
  const ExpParts<V> e = exp_parts<V>(x);
  const typename V::I bits = V::add_i32(V::template shl<23>(V::to_i32(e.t)), V::splat_i32(0x3F800000));
  const typename V::F y = V::mul(V::bits_f(bits), e.p);
  return V::zero_where(V::less_equal(x, V::splat_bits(kExpCutoffBits)), y);
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::softmax
