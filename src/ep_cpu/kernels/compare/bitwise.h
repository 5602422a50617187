// BitwiseAnd, BitwiseOr, BitwiseXor, BitwiseNot (ONNX, since 18) and
// BitShift (since 11) over the integer element types.
//
// The two-input operators evaluate over broadcast operands: A is gathered
// onto the output's shape, B combined into it position by position (B's
// element on the right), the result written through the output's strides
// last, so an output sharing memory with an input is still correct. Each
// operand is matched against the output's dims alone; an operand with more
// axes than the output must have only extent 1 on the extra ones. BitShift
// serves the unsigned types; a shift by the bit width or more gives 0.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

namespace bitwise {

enum class BitwiseOp : uint8_t { And = 0, Or = 1, Xor = 2 };
// "BitwiseAnd", "BitwiseOr", "BitwiseXor".
std::string_view bitwise_op_name(BitwiseOp op);

class BitwiseKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit BitwiseKernel(BitwiseOp op) : op_(op) {}
  BitwiseOp op() const { return op_; }
  // Inputs A and B of one integer type, output 0 of that type.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

 private:
  BitwiseOp op_;
};

class BitwiseNotKernel final : public tarnel_ep_api::Kernel {
 public:
  // One integer input, output 0 of its type and element count.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
};

template <BitwiseOp Op>
class BitwiseOpFactory : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>>) const final {
    return std::make_unique<BitwiseKernel>(Op);
  }
};
class BitwiseAndFactory final : public BitwiseOpFactory<BitwiseOp::And> {};
class BitwiseOrFactory final : public BitwiseOpFactory<BitwiseOp::Or> {};
class BitwiseXorFactory final : public BitwiseOpFactory<BitwiseOp::Xor> {};

class BitwiseNotFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace bitwise

namespace bitshift {

enum class ShiftDirection : uint8_t { Left = 0, Right = 1 };

class BitShiftKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit BitShiftKernel(ShiftDirection direction) : direction_(direction) {}
  ShiftDirection direction() const { return direction_; }
  // Inputs X and Y (the amounts) of one unsigned type.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

 private:
  ShiftDirection direction_;
};

// Reads `direction`: the text "LEFT" or "RIGHT" exactly.
class BitShiftFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace bitshift

}  // namespace tarnel_ep_cpu::kernels
