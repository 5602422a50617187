// Equal, Greater, GreaterOrEqual, Less, LessOrEqual (ONNX, since 1), And, Or,
// Xor (since 7) and Not (since 1), every result Bool.
//
// The two-input operators evaluate over broadcast operands: each operand is
// matched one way against the output's dims (an operand with more axes than
// the output must have extent 1 on the extra ones), A stands on the left of
// the operator, and the output is written last, so it may share memory with
// an input. Floats compare as IEEE values (NaN unequal and unordered, -0
// equal to +0), the half types by their exact values; integers by their own
// order; Bool operands by truth value (any non-zero byte is true). Results
// are the bytes 0 and 1.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::logical {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

enum class ComparisonOp : uint8_t { Greater = 0, GreaterOrEqual = 1, Less = 2, LessOrEqual = 3 };
enum class LogicalOp : uint8_t { And = 0, Or = 1, Xor = 2 };
std::string_view comparison_op_name(ComparisonOp op);
std::string_view logical_op_name(LogicalOp op);

class EqualKernel final : public tarnel_ep_api::Kernel {
 public:
  // Inputs A and B of one numeric type or Bool; output 0 Bool.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
};

class ComparisonKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit ComparisonKernel(ComparisonOp op) : op_(op) {}
  ComparisonOp op() const { return op_; }
  // Inputs A and B of one numeric type; output 0 Bool.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

 private:
  ComparisonOp op_;
};

class LogicalKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit LogicalKernel(LogicalOp op) : op_(op) {}
  LogicalOp op() const { return op_; }
  // Bool inputs A and B, Bool output 0.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

 private:
  LogicalOp op_;
};

class NotKernel final : public tarnel_ep_api::Kernel {
 public:
  // One Bool input, a Bool output of its element count; no broadcasting.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
};

class EqualFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>>) const override {
    return std::make_unique<EqualKernel>();
  }
};
class NotFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>>) const override {
    return std::make_unique<NotKernel>();
  }
};
template <ComparisonOp Op>
class ComparisonFactory : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>>) const final {
    return std::make_unique<ComparisonKernel>(Op);
  }
};
class GreaterFactory final : public ComparisonFactory<ComparisonOp::Greater> {};
class GreaterOrEqualFactory final : public ComparisonFactory<ComparisonOp::GreaterOrEqual> {};
class LessFactory final : public ComparisonFactory<ComparisonOp::Less> {};
class LessOrEqualFactory final : public ComparisonFactory<ComparisonOp::LessOrEqual> {};
template <LogicalOp Op>
class LogicalFactory : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node&,
                                                        std::span<const std::vector<int64_t>>) const final {
    return std::make_unique<LogicalKernel>(Op);
  }
};
class AndFactory final : public LogicalFactory<LogicalOp::And> {};
class OrFactory final : public LogicalFactory<LogicalOp::Or> {};
class XorFactory final : public LogicalFactory<LogicalOp::Xor> {};

}  // namespace tarnel_ep_cpu::kernels::logical
