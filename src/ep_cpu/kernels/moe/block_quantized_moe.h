// BlockQuantizedMoE ("pkg.vorq", since 1): a mixture-of-experts layer whose
// expert weights are packed in named block-quantized formats, one per
// projection (fc1_format, fc2_format, fc3_format).
//
// Every row is routed to its top-k experts; each routed expert's projections
// are expanded to dense f32 (kept in the kernel's dense cache when the weight
// is a constant initializer), its network runs once over all rows routed to
// it, and its weighted outputs are added in ascending expert order.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ep_cpu/kernels/moe/block_quantized_moe_checks.h"
#include "ep_cpu/kernels/moe/block_quantized_moe_expand.h"
#include "ep_cpu/kernels/moe/moe_attributes.h"

namespace tarnel_ep_cpu::kernels::block_quantized_moe {

using tarnel_ep_api::TensorMut;

struct BlockQuantizedMoEMetadata {
  moe::MoeAttributes attributes;
  ProjectionFormats formats;
};

// The input shapes and element types the host graph gives at claim time.
struct ClaimData {
  ClaimShapes shapes;
  std::span<const DataType> dtypes;
};

// The attribute contract (exactly the 11 names of the operator, MoE
// attributes without the sparse mixer, block_layout_version 1, the formats
// and the fc3 pairing) and, with claim data, the static input contract.
Result<BlockQuantizedMoEMetadata> validate_metadata(const tarnel_ir::Node& node, std::optional<ClaimData> claim);

// The claim check: the refusal text, or nothing.
std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node, ClaimShapes shapes,
                                              std::span<const DataType> dtypes);

ShapeAttributes shape_attributes(const moe::MoeAttributes& attributes);

struct RuntimeShapes {
  uint64_t rows = 0, hidden = 0, experts = 0, inter = 0, fc1_out = 0;
};

// dims must be [E, N, K / V, B] with K a multiple of V.
Result<void> validate_packed_shape(size_t input, std::span<const uint64_t> dims, const ProjectionLayout& layout);

class BlockQuantizedMoEKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit BlockQuantizedMoEKernel(const BlockQuantizedMoEMetadata& metadata,
                                   std::optional<uint64_t> dense_cache_budget = std::nullopt)
      : dense_(dense_cache_budget), attributes_(metadata.attributes), formats_(metadata.formats) {}

  void set_constant_inputs(const std::vector<bool>& flags) override;
  bool supports_strided_input(size_t) const override { return true; }
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;

  Result<RuntimeShapes> validate_runtime_shapes(std::span<const TensorView> inputs,
                                                std::span<const uint64_t> output_dims) const;
  const ExpertProjectionCache& dense_cache() const { return dense_; }

 private:
  mutable ExpertProjectionCache dense_;
  moe::MoeAttributes attributes_;
  std::array<bool, kInputCount> constant_{};
  ProjectionFormats formats_;
};

class BlockQuantizedMoEFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

}  // namespace tarnel_ep_cpu::kernels::block_quantized_moe
