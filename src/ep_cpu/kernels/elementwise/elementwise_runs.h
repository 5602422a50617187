// The broadcast engine's routes of the arithmetic kernels: any broadcast
// pattern, strided views and every numeric element type, read in place and
// written straight into output 0 in runs (broadcast_runs.h), in parallel
// for long outputs. Each answers true once output 0 is written and false,
// having written nothing, when the call is not one it serves; the kernel then
// takes its general path, which also produces every error message. An input
// whose bytes the output meets is read from a dense copy, so in-place and
// overlapping outputs give the values of separate ones.
#pragma once

#include <span>

#include "ep_api/tensor.h"
#include "ep_cpu/kernels/elementwise/elementwise_ops.h"

namespace tarnel_ep_cpu::kernels::elementwise {

using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// Exactly two inputs of output 0's element type, valid views that broadcast
// one way to output 0's dims; `op` any code but Pow and Mean (Sum on the
// integer types too: the caller decides whether its operator allows them).
bool try_binary_runs(BinaryOp op, std::span<const TensorView> inputs, const TensorMut& output);

// Pow: the base and output 0 of one numeric type, the exponent of any
// numeric type (read as f64 once when it is of another type).
bool try_pow_runs(std::span<const TensorView> inputs, const TensorMut& output);

// Mod: both inputs and output 0 of one numeric type; the caller has refused a
// float type without fmod.
bool try_mod_runs(bool fmod, std::span<const TensorView> inputs, const TensorMut& output);

}  // namespace tarnel_ep_cpu::kernels::elementwise
