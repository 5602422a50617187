// Raw-pointer vector bodies of two-input arithmetic runs (see
// binary_runs.h); no inline code. Every function needs AVX2 and gives the
// bits of the scalar rules of elementwise_ops.h:
//   - f32 and f64: IEEE add, sub, mul and a true division (no reciprocal, no
//     contraction); Min and Max give the positive quiet NaN when either side
//     is NaN and the second operand on ties;
//   - integers: wrapping add, sub and mul; Min and Max by the type's order;
//     32-bit division through f64, which is exact for 32-bit operands (a
//     quotient never rounds across an integer), with 0 for a zero divisor and
//     the wrapped minimum for the signed minimum divided by -1.
// With `stream` the results bypass the caches (non-temporal stores, not
// fenced: the caller fences once its range is done): for outputs far larger
// than the last-level cache, which would only be evicted again, this saves
// the read-for-ownership of every output line.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel_ep_cpu::kernels::elementwise::avx2 {

// Element kinds of the bodies.
enum class Lanes : uint8_t { F32, F64, I8, U8, I16, U16, I32, U32, I64, U64 };

// Operand forms of one run: a vector against a vector, a vector against the
// one element at b, the one element at a against a vector.
enum class Form : uint8_t { VV, VS, SV };

// o[i] = a op b for i < n, `op` a BinaryOp code the caller has checked with
// binary_run_served().
void binary_run(uint8_t op, Lanes lanes, Form form, const void* a, const void* b, void* o, size_t n, bool stream);

}  // namespace tarnel_ep_cpu::kernels::elementwise::avx2
