// The operands of one MatMulNBits execution: the input and output checks,
// the dense reads and the final write, with the operator's messages.
#pragma once

#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ep_api/error.h"
#include "ep_api/tensor.h"
#include "ep_cpu/kernels/matmul_nbits/format.h"
#include "ir/shape.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// Execution error "MatMulNBits: <text>".
tarnel_ep_api::EpError error(std::string text);

// The views of one execution after every check passed. Optional inputs the
// node left out are null.
struct Operands {
  const TensorView* a = nullptr;
  const TensorView* b = nullptr;
  const TensorView* scales = nullptr;
  const TensorView* zero_points = nullptr;
  const TensorView* g_idx = nullptr;
  const TensorView* bias = nullptr;
  const TensorMut* y = nullptr;
  uint64_t m = 0;  // activation rows: A's extents but the last
};

// Input i is present when i < the count and its view has data.
inline const TensorView* optional_input(std::span<const TensorView> inputs, size_t i) {
  return i < inputs.size() && inputs[i].data != nullptr ? &inputs[i] : nullptr;
}

// Counts, element types and shapes, in the operator's order; the first
// failure is returned. Every product of extents is checked for overflow.
Result<Operands> check_operands(const NBitsShape& s, std::span<const TensorView> inputs,
                                std::span<const TensorMut> outputs);

// A Float32, Float16 or BFloat16 view as an owned dense f32 array.
Result<std::vector<float>> to_dense_compute_f32(const TensorView& view);

// f32 values into Y, narrowed to Y's type with rounding to nearest even.
Result<void> write_compute_f32(const TensorMut& y, std::span<const float> values);

// The shape checks of execution on shapes known before any data exists (one
// per input position; empty for an absent input or an unknown shape):
// symbolic extents and empty shapes pass. Answers the execution message.
std::optional<std::string> static_shape_problem(const NBitsShape& s,
                                                std::span<const std::vector<tarnel_ir::Dim>> shapes);

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
