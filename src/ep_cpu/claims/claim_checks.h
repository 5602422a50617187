// The operator checks the CPU claim policy makes itself, on element types and
// shapes. Each answers nothing or the rejection text. Lists hold one entry per
// input position of the node.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ir/dtype.h"
#include "ir/node.h"
#include "ir/shape.h"

namespace tarnel_ep_cpu::claim_checks {

using tarnel_ir::DataType;

inline bool one_of(DataType t, std::initializer_list<DataType> set) { return std::ranges::find(set, t) != set.end(); }
// The type at input position i; Undefined past the end of the list.
inline DataType at(std::span<const DataType> t, size_t i) { return i < t.size() ? t[i] : DataType::Undefined; }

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
// The layout, generator and bit-operation kernels' forms that their
// registrations admit but the kernels refuse (claim_checks_layout.cpp).
// Slice: the input form only (3 to 5 inputs).
std::optional<std::string> slice(const tarnel_ir::Node& node);
// Dropout: no training_mode input (its value is unknown here), a floating ratio.
std::optional<std::string> dropout(std::span<const DataType> dtypes);
// Trilu: a k input must be an Int64 scalar.
std::optional<std::string> trilu(std::span<const std::vector<tarnel_ir::Dim>> shapes,
                                 std::span<const DataType> dtypes);
// CumSum and CumProd: the element types the scan implements, an index axis.
std::optional<std::string> cumulative(std::string_view op, std::span<const DataType> dtypes);
// Tile: Int64 or Int32 repeats.
std::optional<std::string> tile(std::span<const DataType> dtypes);
// BitShift: the unsigned types its registration shares with the bitwise
// operators, not the signed ones.
std::optional<std::string> bitshift(std::span<const DataType> dtypes);

// Resize: the forms whose outputs match ONNX Runtime's; antialiasing, which
// the kernel refuses at run time, and the aspect-ratio policies stay with
// the host.
std::optional<std::string> resize(const tarnel_ir::Node& node);

}  // namespace tarnel_ep_cpu::claim_checks
