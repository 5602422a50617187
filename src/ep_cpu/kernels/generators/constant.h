// The generators whose output comes from attributes rather than input data:
// Constant (ONNX, since 1) writes the bytes of its value attribute,
// ConstantOfShape (since 1) fills an output of the shape its input gives with
// one element of the `value` tensor (Float32 zero by default), EyeLike (since
// 9) writes a matrix of zeros with ones on one diagonal. The host hands each
// an output already shaped; each checks that output's element type against
// the type of the values it holds, so bytes are never written under another
// type, and sizes its buffer with overflow checks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ir::DataType;

namespace constant {

// The value's bytes and element type, captured when the node is compiled.
struct ConstantValue {
  DataType dtype = DataType::Undefined;
  std::vector<uint8_t> bytes;
};

class ConstantKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit ConstantKernel(std::optional<ConstantValue> value) : value_(std::move(value)) {}
  // No inputs; output 0 must have the value's type and byte size.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;

 private:
  std::optional<ConstantValue> value_;
};

// The first of `value` (Tensor), `value_float`, `value_floats`, `value_int`,
// `value_ints` present in its kind; none of them leaves the constant absent
// (the kernel then fails on every execution). Never fails.
class ConstantFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace constant

namespace constant_of_shape {

class ConstantOfShapeKernel final : public tarnel_ep_api::Kernel {
 public:
  ConstantOfShapeKernel(std::vector<uint8_t> fill, DataType dtype) : fill_(std::move(fill)), dtype_(dtype) {}
  // One Int64/Int32 shape input of rank 0 or 1; output 0 of that shape and
  // of the fill's type.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;

 private:
  std::vector<uint8_t> fill_;  // exactly one element
  DataType dtype_;
};

// The first element of a `value` Tensor attribute, else Float32 zero; fails
// for a type without a fixed width or a tensor holding less than one element.
class ConstantOfShapeFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace constant_of_shape

namespace eye_like {

// Stored when the node has no `dtype`: the input's element type is used.
inline constexpr uint8_t kInputDtype = 255;

class EyeLikeKernel final : public tarnel_ep_api::Kernel {
 public:
  EyeLikeKernel(int64_t k, uint8_t dtype) : k_(k), dtype_(dtype) {}
  // One rank-2 input (its elements are never read); output 0 of its dims.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;

 private:
  int64_t k_;
  uint8_t dtype_;
};

// Reads `k` and `dtype`, each of which must be an Int when present; `dtype`
// must lie in 1..26.
class EyeLikeFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace eye_like

}  // namespace tarnel_ep_cpu::kernels
