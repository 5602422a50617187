// HannWindow, HammingWindow and BlackmanWindow: a window of `size` samples,
// periodic (the default) or symmetric, in the element type `output_datatype`
// names (Float32 when absent). Values are computed in f32, in f64 for a
// Float64 output, and converted to half types by nearest-even rounding and to
// integer types toward zero with saturation. Immutable after creation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ir/dtype.h"

namespace tarnel_ep_cpu::kernels::window {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

enum class WindowKind : uint8_t { Hann = 0, Hamming = 1, Blackman = 2 };

// "HannWindow", "HammingWindow" or "BlackmanWindow".
std::string_view op_name(WindowKind kind);

// The window's values: n = 0 .. size - 1 over N = size (periodic) or
// size - 1 (symmetric), every operation rounded on its own.
std::vector<float> generate_f32(WindowKind kind, uint64_t size, bool periodic);
std::vector<double> generate_f64(WindowKind kind, uint64_t size, bool periodic);

class WindowKernel final : public tarnel_ep_api::Kernel {
 public:
  WindowKernel(WindowKind kind, bool periodic, std::optional<tarnel_ir::DataType> output_datatype)
      : kind_(kind), periodic_(periodic), output_datatype_(output_datatype) {}

  WindowKind kind() const { return kind_; }
  bool periodic() const { return periodic_; }
  // None when the attribute named no element type.
  std::optional<tarnel_ir::DataType> output_datatype() const { return output_datatype_; }

  // Inputs [size] (a rank-0 Int64 or Int32 tensor), outputs [window].
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

 private:
  WindowKind kind_;
  bool periodic_;
  std::optional<tarnel_ir::DataType> output_datatype_;
};

// Reads `periodic` (Int; false only for 0) and `output_datatype` (Int, an
// ONNX element-type number). Never fails: an unusable output_datatype is
// reported by execute. One subclass per operator fixes the kind.
class WindowFactory : public tarnel_ep_api::KernelFactory {
 public:
  explicit WindowFactory(WindowKind kind) : kind_(kind) {}
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(const tarnel_ir::Node& node,
                                                        std::span<const std::vector<int64_t>>) const override;

 private:
  WindowKind kind_;
};

class HannWindowFactory final : public WindowFactory {
 public:
  HannWindowFactory() : WindowFactory(WindowKind::Hann) {}
};
class HammingWindowFactory final : public WindowFactory {
 public:
  HammingWindowFactory() : WindowFactory(WindowKind::Hamming) {}
};
class BlackmanWindowFactory final : public WindowFactory {
 public:
  BlackmanWindowFactory() : WindowFactory(WindowKind::Blackman) {}
};

}  // namespace tarnel_ep_cpu::kernels::window
