// The 16-lane AVX-512 tanh, erf and logistic cores (and the exponential inside erf):
// the bodies of vector_math_lanes.h on 16 lanes, giving the 8-lane forms of
// vector_math_avx2.h lane for lane.
//
// Include only from *_avx512.cpp files compiled with AVX-512F/DQ, FMA and
// -ffp-contract=off.
#pragma once

#include <immintrin.h>

#include "ep_cpu/kernels/lanes/lanes_avx512.h"
#include "ep_cpu/kernels/simd_activations/vector_math_lanes.h"

namespace tarnel_ep_cpu::kernels::simd_activations::avx512 {

namespace {

#define TARNEL_VM512_INLINE [[gnu::always_inline]] inline

TARNEL_VM512_INLINE __m512 erf_exp_lanes(__m512 z) { return lanes::erf_exp_lanes<F32x16>(z); }
TARNEL_VM512_INLINE __m512 tanh_lanes(__m512 v) { return lanes::tanh_lanes<F32x16>(v); }
TARNEL_VM512_INLINE __m512 logistic_lanes(__m512 v) { return lanes::logistic_lanes<F32x16>(v); }
TARNEL_VM512_INLINE __m512 erf_lanes(__m512 t) { return lanes::erf_lanes<F32x16>(t); }
TARNEL_VM512_INLINE __m512 erf_abs_lanes(__m512 t) { return lanes::erf_abs_lanes<F32x16>(t); }
TARNEL_VM512_INLINE __mmask16 erf_big_lanes(__m512 a) { return lanes::erf_big_lanes<F32x16>(a); }
TARNEL_VM512_INLINE __m512 erf_small_lanes(__m512 a) { return lanes::erf_small_lanes<F32x16>(a); }
TARNEL_VM512_INLINE __m512 erf_large_lanes(__m512 a) { return lanes::erf_large_lanes<F32x16>(a); }

#undef TARNEL_VM512_INLINE

}  // namespace

}  // namespace tarnel_ep_cpu::kernels::simd_activations::avx512
