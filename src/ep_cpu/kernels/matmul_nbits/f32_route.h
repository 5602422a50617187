// The f32 dequantized route: works for every weight (any bits, zero points,
// g_idx). One activation row runs a GEMV over the N x K f32 weight through
// the decode row dispatch; several rows run packed panel products over the
// same N x K weight on SIMD hosts, or the portable GEMM over a K x N weight
// built for the call. 8-bit weights without g_idx first offer several rows to
// the int8 prefill GEBP, which reads B in place.
#pragma once

#include "ep_cpu/kernels/matmul_nbits/route.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

// The whole route into r.result, without the bias.
Result<void> f32_dequantized_route(const RouteInput& r);

// Several rows over the kept N x K weight with the SIMD panel products; false
// (nothing computed) when the GEMM backend is not the SIMD one.
Result<bool> try_prefill_nk_nt(const RouteInput& r);

// Several rows of 8-bit weights by the int8 prefill GEBP over B in place;
// false when a condition fails (bits, g_idx, M < 2, no AVX2+FMA, the
// ZENDRA_CPU_MM_INT8_GEBP switch, an operand not readable in place).
bool try_int8_prefill_gebp(const RouteInput& r);

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
