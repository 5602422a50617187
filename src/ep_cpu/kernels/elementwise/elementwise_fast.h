// Fast paths of two-input float arithmetic (Add, Sub, Mul, Div) that work on
// the views' memory without copies:
//   - binary_contiguous: both operands have the output's dims and strides and
//     that layout is dense (any axis order); the tensors are flat arrays;
//   - binary_broadcast_contiguous: the output is row-major and each operand is
//     the whole output or a trailing block of it that repeats (a single value
//     is a block of one), not both whole.
// Each answers true when it has written all of output 0 and false, having
// touched nothing, when the call does not fit; they never fail. They serve
// Float32, Float64, Float16 and BFloat16 with all three tensors of one type,
// and decline an output whose bytes meet an input's (in place included), a
// view that does not validate, and strides that would address memory below the
// first element. Half types compute in f32 and round once to nearest even.
//
// Results do not depend on the route, the CPU's vector features or how a long
// output is split: every element is computed by the same rule. Outputs from
// 16,384 or 65,536 elements up (fast_split_min()) are cut into ranges that run on the task pool (the host's
// pool when the task pool has no worker), serially inside their tasks.
#pragma once

#include <cstdint>
#include <span>

#include "ep_api/tensor.h"
#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/elementwise/elementwise_ops.h"

namespace tarnel_ep_cpu::kernels::elementwise {

using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// How one operand lies against the output's dims.
struct OperandForm {
  enum class Kind : uint8_t { Full, Periodic, Unsuitable };
  Kind kind = Kind::Unsuitable;
  uint64_t period = 0;  // Periodic: output position i uses operand element i mod period

  static OperandForm full() { return {Kind::Full, 0}; }
  static OperandForm periodic(uint64_t p) { return {Kind::Periodic, p}; }
  static OperandForm unsuitable() { return {Kind::Unsuitable, 0}; }
  bool operator==(const OperandForm&) const = default;
};

// Full when the view is row-major contiguous with exactly `out_dims`;
// Periodic when, after its leading extents of 1 are dropped, its extents are
// the trailing extents of `out_dims` (period = their product, 1 when none are
// left); Unsuitable otherwise, and for any non-contiguous view.
OperandForm dense_operand(const TensorView& view, std::span<const uint64_t> out_dims);

// The two fast paths; `op` is Sub, Mul, Div or Sum (any other code declines).
bool binary_contiguous(BinaryOp op, std::span<const TensorView> inputs, const TensorMut& output);
bool binary_broadcast_contiguous(BinaryOp op, std::span<const TensorView> inputs, const TensorMut& output);

// The bodies behind them, one instance per float type (float, double, f16,
// bf16). They read L and R from the input views' first elements and write the
// n outputs at `out`; the caller has checked types, layouts and overlap.
//   contiguous: out[i] = L[i] op R[i];
//   broadcast:  out[i] = L[i mod lp] op R[i mod rp], lp and rp being the
//               periods (n for a whole operand), each at least 1 when n > 0;
//               a block of a whole operand beyond its n elements faults.
// Both accept every code but Mean (a fault), for any n.
template <class T>
void binary_contiguous_typed(BinaryOp op, std::span<const TensorView> inputs, void* out, uint64_t n);
template <class T>
void binary_broadcast_typed(BinaryOp op, std::span<const TensorView> inputs, void* out, uint64_t n, uint64_t lp,
                            uint64_t rp);

// Output positions [start, end) of the broadcast body with raw operands; the
// unit the bodies split a long output into. Same contract as above.
template <class T>
void binary_broadcast_range(BinaryOp op, const T* l, uint64_t lp, const T* r, uint64_t rp, T* out, uint64_t n,
                            uint64_t start, uint64_t end);
// The same with the portable per-element loops only: the oracle of the vector
// bodies and the route of CPUs without AVX2 (and F16C for f16).
template <class T>
void binary_broadcast_range_portable(BinaryOp op, const T* l, uint64_t lp, const T* r, uint64_t rp, T* out,
                                     uint64_t n, uint64_t start, uint64_t end);

// Outputs of at least kFastSplitMin elements after a loop over the host's
// pool, kFastLocalSplitMin after one on this thread, are split for the
// parallel loops into ranges of at least kFastTaskMin elements (the reasons
// of kStreamParallelMin).
inline constexpr uint64_t kFastSplitMin = 16'384;
inline constexpr uint64_t kFastLocalSplitMin = 65'536;
inline constexpr uint64_t kFastTaskMin = 4'096;
uint64_t fast_split_min();

// Outputs of at least this many bytes are written with streaming stores by
// the vector bodies. Below it the operands and the output usually share the
// last-level cache of the server parts this runs on, and cached stores are
// faster; above it the output only evicts the inputs, and caching it costs a
// line read per line written.
inline constexpr uint64_t kStreamOutputBytes = uint64_t{64} << 20;

}  // namespace tarnel_ep_cpu::kernels::elementwise
