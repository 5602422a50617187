// Bulk half-precision converters on 256-bit lanes. They live in an AVX2 unit
// and may be entered only after the run-time test named on each namespace;
// generic code reaches them through the dense routines of ep_cpu/dtype.h.
// Every converter gives the same bits as the scalar rules of ir/half.h.
//
// This header is deliberately tiny (no inline code) so that ISA units can
// include it without compiling shared inline functions under ISA flags.
#pragma once

#include <cstddef>

namespace tarnel_ir {
struct f16;
struct bf16;
}  // namespace tarnel_ir

// Requires F16C and AVX2 (tarnel_ep_cpu::has_isa(IsaTier::Avx2)).
namespace tarnel_ep_cpu::dtype::f16c {
// dst[i] = src[i] widened exactly, for i < count.
void widen(const tarnel_ir::f16* src, size_t count, float* dst);
// dst[i] = src[i] rounded to nearest, ties to even, for i < count.
void narrow(const float* src, size_t count, tarnel_ir::f16* dst);
}  // namespace tarnel_ep_cpu::dtype::f16c

// Requires AVX2 (tarnel_ep_cpu::has_isa(IsaTier::Avx2)).
namespace tarnel_ep_cpu::dtype::bf16x {
// dst[i] = src[i] widened, every NaN made quiet, for i < count.
void widen_quieting(const tarnel_ir::bf16* src, size_t count, float* dst);
// dst[i] = src[i] rounded to nearest, ties to even, for i < count.
void narrow(const float* src, size_t count, tarnel_ir::bf16* dst);
}  // namespace tarnel_ep_cpu::dtype::bf16x
