// The tanh, erf and logistic cores (and the exponential inside erf) written once over a
// lane set (lanes_avx2.h, lanes_avx512.h): one sequence of IEEE operations,
// fused multiply-adds, clamps and integer steps per lane, so every tier gives
// every lane the same bits and a wider set only does more lanes per
// instruction. Which products are fused and in which order terms are added is
// part of the contract: do not "simplify" a step, it changes results.
//
// Include only from the ISA units, compiled with -ffp-contract=off (so that
// the compiler fuses no separate steps).
#pragma once

#include <cstdint>

namespace tarnel_ep_cpu::kernels::simd_activations::lanes {
namespace {

#define TARNEL_VM_INLINE [[gnu::always_inline]] inline

// Horner's scheme on coefficient patterns, highest power first: p = c0, then
// p = fma(p, x, c) for each further c.
template <class V, uint32_t C0, uint32_t... Rest>
TARNEL_VM_INLINE typename V::F horner(typename V::F x) {
  typename V::F p = V::splat_bits(C0);
  ((p = V::fmadd(p, x, V::splat_bits(Rest))), ...);
  return p;
}

// e^z for z <= 0, the exponential inside erf. Only defined for the range erf
// passes ([-17.375652, 0]); a single power-of-two scale, split polynomial.
// The clamps put the constant first: the hardware answers the second operand
// when either is NaN, so a NaN lane passes every clamp unchanged.
template <class V>
TARNEL_VM_INLINE typename V::F erf_exp_lanes(typename V::F z) {
  using F = typename V::F;
  const F round_const = V::splat_bits(0x4B400000);  // 1.5 * 2^23
  z = V::max(V::splat_bits(0xC2B0C0A5), z);
  F b = V::fmadd(z, V::splat_bits(0x3FB8AA3B), round_const);
  F n = V::sub(b, round_const);
  F r = V::fmadd(n, V::splat_bits(0xBF317200), z);
  r = V::fmadd(n, V::splat_bits(0xB5BFBE8E), r);
  F r2 = V::mul(r, r);
  F q1 = horner<V, 0x3AB54C6D, 0x3C093965>(r);
  F q2 = horner<V, 0x3D2AAD10, 0x3E2AAA17>(r);
  q2 = V::fmadd(q1, r2, q2);
  F r3 = V::mul(r, r2);
  F q3 = horner<V, 0x3EFFFFFB, 0x3F800000, 0x3F800000>(r);
  q3 = V::fmadd(q2, r3, q3);
  typename V::I e = V::template shl<23>(V::to_i32_trunc(n));
  F scale = V::bits_f(V::add_i32(e, V::splat_i32(0x3F800000)));
  return V::mul(q3, scale);
}

// tanh v as a rational function on v clamped to [-9, 9], result clamped to
// [-1, 1].
template <class V>
TARNEL_VM_INLINE typename V::F tanh_lanes(typename V::F v) {
  using F = typename V::F;
  F z = V::min(V::splat_bits(0x41100000), V::max(V::splat_bits(0xC1100000), v));
  F z2 = V::mul(z, z);
  F p = horner<V, 0xA59F25C0, 0x2A61337E, 0xAEBD37FF, 0x335C0041, 0x3779434A, 0x3A270DED, 0x3BA059DC>(z2);
  F num = V::mul(z, p);
  F q = horner<V, 0x35A0D3D8, 0x38F895D6, 0x3B14AA05, 0x3BA059DD>(z2);
  return V::min(V::splat_bits(0x3F800000), V::max(V::splat_bits(0xBF800000), V::div(num, q)));
}

// |t| clamped to 3.925, the value both branches of erf take.
template <class V>
TARNEL_VM_INLINE typename V::F erf_abs_lanes(typename V::F t) {
  return V::min(V::splat_bits(0x407B3333), V::and_(t, V::splat_bits(0x7FFFFFFF)));
}

// The lanes of a = erf_abs_lanes(t) that take the large branch.
template <class V>
TARNEL_VM_INLINE typename V::Mask erf_big_lanes(typename V::F a) {
  return V::greater(a, V::splat_bits(0x3F6C0000));
}

// erf a for a up to 0.921875: an odd polynomial.
template <class V>
TARNEL_VM_INLINE typename V::F erf_small_lanes(typename V::F a) {
  typename V::F a2 = V::mul(a, a);
  typename V::F s = horner<V, 0xBA1D0D41, 0x3BA39FA4, 0xBCDB45E9, 0x3DE70D23, 0xBEC09370, 0x3E0375D3>(a2);
  return V::fmadd(s, a, a);
}

// erf a above 0.921875: 1 - e^-y(a). Gives +0 for a = 0.
template <class V>
TARNEL_VM_INLINE typename V::F erf_large_lanes(typename V::F a) {
  using F = typename V::F;
  F a2 = V::mul(a, a);
  F a3 = V::mul(a, a2);
  F g = horner<V, 0x37911480, 0xB9C8E966>(a);
  F h = horner<V, 0x3B7E899B, 0xBCC6B180>(a);
  h = V::fmadd(g, a2, h);
  F u = horner<V, 0x3DDAAE58, 0x3F228550, 0x3E03CE86>(a);
  u = V::fmadd(a3, h, u);
  F y = V::fmadd(u, a, a);
  return V::sub(V::splat_bits(0x3F800000), erf_exp_lanes<V>(V::xor_(y, V::splat_bits(0x80000000))));
}

// erf t: the small branch up to 0.921875, the large one above it; the sign
// of t put back last. Each branch is evaluated on all lanes and merged by
// mask, but only when some lane needs it: a skipped branch would contribute
// exactly what the mask discards (the large branch gives +0 on small lanes,
// the small branch is masked off on large ones), so the bits do not depend
// on which branches ran.
template <class V>
TARNEL_VM_INLINE typename V::F erf_lanes(typename V::F t) {
  using F = typename V::F;
  const F a = erf_abs_lanes<V>(t);
  const typename V::Mask big = erf_big_lanes<V>(a);
  F small = V::zero();
  if (!V::all(big)) small = V::zero_where(big, erf_small_lanes<V>(a));
  F large = V::zero();
  if (V::any(big)) large = erf_large_lanes<V>(V::keep_where(big, a));
  return V::or_(V::or_(small, V::and_(t, V::splat_bits(0x80000000))), large);
}

// 1 / (1 + e^-v) as a rational function plus one half, v clamped to [-18, 18],
// result clamped to [0, 1].
template <class V>
TARNEL_VM_INLINE typename V::F logistic_lanes(typename V::F v) {
  using F = typename V::F;
  F x = V::min(V::splat_bits(0x41900000), V::max(V::splat_bits(0xC1900000), v));
  F x2 = V::mul(x, x);
  F p = horner<V, 0x2E403551, 0x33F84ECB, 0x387F413B, 0x3C0B7D58, 0x3E7E3F32>(x2);
  F num = V::mul(x, p);
  F q = horner<V, 0x2B2BC4F5, 0x31C5F27B, 0x36D317DD, 0x3ADF153F, 0x3DEF3E18, 0x3F7E3F34>(x2);
  F r = V::add(V::div(num, q), V::splat_bits(0x3F000000));
  return V::min(V::splat_bits(0x3F800000), V::max(V::zero(), r));
}

#undef TARNEL_VM_INLINE

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::simd_activations::lanes
