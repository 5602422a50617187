// SpaceToDepth (ONNX, since 13): each blocksize x blocksize block of the
// spatial plane of an NCHW tensor moves into the channel axis, element bytes
// unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"

namespace tarnel_ep_cpu::kernels::space_to_depth {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

class SpaceToDepthKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit SpaceToDepthKernel(uint64_t blocksize) : blocksize_(blocksize) {}
  uint64_t blocksize() const { return blocksize_; }
  // One rank-4 input; output 0 must be [N, C*b*b, H/b, W/b] of its type.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

 private:
  uint64_t blocksize_;
};

// Requires an Int `blocksize` above 0 ("SpaceToDepth: blocksize is required",
// "SpaceToDepth: blocksize must be positive").
class SpaceToDepthFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::space_to_depth
