// The ONNX linear quantization operators: QuantizeLinear (float to Uint8,
// Int8 or Int32 with a scale and zero point), DequantizeLinear (the reverse)
// and DynamicQuantizeLinear (float to Uint8 with a scale and zero point taken
// from the data). Scales are per tensor, per axis, or blocked along one axis
// as a 1-D list (Params); the arithmetic is f32 per element in row-major
// order. The kernels hold only their attributes and may run concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ep_cpu/dtype.h"
#include "ir/shape.h"

namespace tarnel_ep_cpu::kernels::quantization {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ir::DataType;

// The element types of the float side and of the quantized side.
inline bool is_float(DataType t) { return t == DataType::Float32 || t == DataType::Float16 || t == DataType::BFloat16; }
inline bool is_quantized(DataType t) { return t == DataType::Int8 || t == DataType::Uint8 || t == DataType::Int32; }

// Maps a flat row-major element index of the data to the index of its scale:
// 0 for one scale, else ((i / inner) mod axis_len) / block.
struct Params {
  uint64_t axis_len = 1, inner = 1, block = 1, count = 1;

  uint64_t scale_index(uint64_t i) const { return count == 1 ? 0 : ((i / inner) % axis_len) / block; }

  // Checks in order: scale rank <= 1; every scale finite and > 0; a zero
  // point (one element when absent) of 1 or `count` elements; a present zero
  // point of rank <= 1; for several scales the axis and the blocked length
  // ceil(dims[axis] / block) (per axis: block 1). Each message starts "{op}: ".
  static Result<Params> make(std::string_view op, std::span<const uint64_t> dims, size_t scale_rank,
                             std::span<const float> scales, bool zero_point_present, size_t zero_point_rank,
                             size_t zero_point_len, int64_t axis, std::optional<uint64_t> block_size);
};

// Float32 as is, Float16 and BFloat16 widened ("{op}: only Float32, Float16,
// and BFloat16 inputs are supported, got {dtype}").
Result<dtype::DenseF32> read_floats(std::string_view op, const TensorView& view);
// Uint8 zero-extended, Int8 and Int32 sign-extended ("{op}: only Int8, Uint8,
// and Int32 quantized tensors are supported, got {dtype}").
Result<std::vector<int64_t>> read_integers(std::string_view op, const TensorView& view);
// Stores f32 values as Float32, Float16 or BFloat16 (nearest even)
// ("quantization: floating output must be Float32, Float16, or BFloat16, got
// {dtype}").
Result<void> write_floats(const TensorMut& out, std::span<const float> values);

class QuantizeLinearKernel final : public tarnel_ep_api::Kernel {
 public:
  QuantizeLinearKernel(int64_t axis, std::optional<uint64_t> block_size) : axis_(axis), block_size_(block_size) {}
  // x, y_scale, optional y_zero_point -> y (the zero point's type, Uint8
  // without one).
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;

 private:
  int64_t axis_;
  std::optional<uint64_t> block_size_;
};

class DequantizeLinearKernel final : public tarnel_ep_api::Kernel {
 public:
  DequantizeLinearKernel(int64_t axis, std::optional<uint64_t> block_size) : axis_(axis), block_size_(block_size) {}
  // x, x_scale, optional x_zero_point -> y (the scale's type).
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;

 private:
  int64_t axis_;
  std::optional<uint64_t> block_size_;
};

class DynamicQuantizeLinearKernel final : public tarnel_ep_api::Kernel {
 public:
  // x (Float32) -> y (Uint8), y_scale (Float32), y_zero_point (Uint8).
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
};

// Read "axis" (Int, else 1) and "block_size" (Int > 0, else absent); never fail.
class QuantizeLinearFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node& node,
                                                        std::span<const std::vector<int64_t>>) const override;
};
class DequantizeLinearFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node& node,
                                                        std::span<const std::vector<int64_t>>) const override;
};
class DynamicQuantizeLinearFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node& node,
                                                        std::span<const std::vector<int64_t>>) const override;
};

// The claim checks of QuantizeLinear and DequantizeLinear: the element types,
// scale and zero-point forms and attributes (blocked scales of the data's
// rank, saturate = 0, an output_dtype or precision other than the kernel's)
// that the kernels do not implement stay with the host. Lists hold one entry
// per node input (Undefined / empty for an absent one).
std::optional<std::string> quantize_unsupported_reason(const tarnel_ir::Node& node,
                                                       std::span<const std::vector<tarnel_ir::Dim>> shapes,
                                                       std::span<const DataType> dtypes);
std::optional<std::string> dequantize_unsupported_reason(const tarnel_ir::Node& node,
                                                         std::span<const std::vector<tarnel_ir::Dim>> shapes,
                                                         std::span<const DataType> dtypes);

}  // namespace tarnel_ep_cpu::kernels::quantization
