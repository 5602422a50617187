// The operator checks the CPU claim policy makes itself, on element types and
// shapes. Each answers nothing or the rejection text. Lists hold one entry per
// input position of the node.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ir/dtype.h"
#include "ir/shape.h"

namespace tarnel_ep_cpu::claim_checks {

using tarnel_ir::DataType;

// signal, frame_step, window, frame_length.
std::optional<std::string> stft(std::span<const DataType> dtypes);
// past_cache, update, write_indices.
std::optional<std::string> tensor_scatter(std::span<const DataType> dtypes);
// data, indices, updates.
std::optional<std::string> scatter_nd(std::span<const DataType> dtypes);
// data, indices, updates; `reduces` when the node's reduction is not "none".
std::optional<std::string> scatter_elements(std::span<const DataType> dtypes, bool reduces);
// A, a_scale, a_zero_point, B, b_scale, b_zero_point, y_scale, y_zero_point:
// element types first, then shapes (inner and batch dimensions must be
// provably compatible, quantization parameters of an accepted form).
std::optional<std::string> qlinear_matmul(std::span<const std::vector<tarnel_ir::Dim>> shapes,
                                          std::span<const DataType> dtypes);

// BiasGelu, FastGelu, QuickGelu: input 0 Float32, Float16 or BFloat16 and
// every present input of that type (the kernels refuse anything else,
// Float64 included, at run time).
std::optional<std::string> fused_float(std::string_view op, std::span<const DataType> dtypes);
// input, skip, gamma, beta, bias: the fused float types, and a skip shaped
// provably like the input (the kernel does not broadcast it).
std::optional<std::string> skip_layer_norm(std::span<const std::vector<tarnel_ir::Dim>> shapes,
                                           std::span<const DataType> dtypes);

}  // namespace tarnel_ep_cpu::claim_checks
