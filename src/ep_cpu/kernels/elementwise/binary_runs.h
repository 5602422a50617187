// Typed runs of two-input arithmetic: out[k] = a op b over one contiguous
// run, with each operand a vector of the run's length or one repeated value.
// They are the unit of work of the broadcast engine's arithmetic routes and
// of the float fast paths, for the twelve numeric element types and every
// BinaryOp code but Mean (whose division by the input count belongs to the
// fold), Pow included.
//
// binary_run takes the AVX2 bodies where the CPU has them and they serve the
// pair (f32 and f64 Sub, Mul, Div, Min, Max, Sum; every integer type's Sub,
// Mul, Min, Max, Sum and the 32-bit types' Div); Float16 and BFloat16 are
// staged through f32 chunks (F16C and AVX2 for Float16, AVX2 for BFloat16)
// and rounded once. Everything else, and binary_run_portable always, applies
// the per-element rules of elementwise_ops.h. The two give the same bits for
// every input (NaN payloads of the half types aside), which is what the tests
// hold them to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ep_cpu/kernels/elementwise/elementwise_ops.h"

namespace tarnel_ep_cpu::kernels::elementwise {

// Which operands are vectors: both, a only (b is one value), b only.
enum class Pair : uint8_t { VV, VS, SV };

// o[k] = a op b for k < n: a[k] or a[0] and b[k] or b[0] as `pair` says.
// With `stream` a vector body may write with streaming stores, left unfenced
// (see broadcast_runs.h); the output must not overlap a vector operand
// except by being exactly it. Mean faults.
template <class T>
void binary_run(BinaryOp op, Pair pair, const T* a, const T* b, T* o, size_t n, bool stream = false);
template <class T>
void binary_run_portable(BinaryOp op, Pair pair, const T* a, const T* b, T* o, size_t n);

// Whether binary_run of T and op is a memory-bound vector body on this CPU
// (else it pays a library call, a division or a conversion per element).
template <class T>
bool binary_run_streams(BinaryOp op);

// Pow of a base run of T against an exponent run of f64 values, each element
// by pow_exponent; the route of exponents of another element type.
void pow_run_f64_exponent(tarnel_ir::DataType base, Pair pair, const void* b, const double* e, void* o, size_t n);

// The remainder of a by b over a run (mod_remainder), for Mod.
void mod_run(tarnel_ir::DataType type, bool floored, Pair pair, const void* a, const void* b, void* o, size_t n);

}  // namespace tarnel_ep_cpu::kernels::elementwise
