// DsaIndexSelect ("pkg.vorq"): for every query position, scores every key
// with a small multi-head indexer (per-head rectified dot products, weighted)
// plus an additive bias, and lists the positions of the top_k best keys in
// ascending order, padded with -1. Its output is IndexShare's
// selected_indices. Stateless; rows run serially.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ir/node.h"
#include "ir/shape.h"

namespace tarnel_ep_cpu::kernels::dsa_index_select {

using tarnel_ep_api::EpError;
using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ir::DataType;

// "DsaIndexSelect: {message}".
EpError error(std::string_view message);

struct Config {
  uint64_t top_k = 0;
  float scale = 0;
  float weights_scale = 1;
};

// The claim-time view of the node's inputs: one shape and one type each.
struct ClaimMetadata {
  std::span<const std::vector<tarnel_ir::Dim>> shapes;
  std::span<const DataType> dtypes;
};

// The attribute rules, then, with metadata, the static input contract.
Result<Config> validate_metadata(const tarnel_ir::Node& node, std::optional<ClaimMetadata> metadata);

// (B, S, H, D, T) of one call's inputs, checked against each other.
Result<std::array<uint64_t, 5>> derive_dims(std::span<const TensorView> inputs);

class DsaIndexSelectKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit DsaIndexSelectKernel(Config c) : config_(c) {}
  // Inputs: query [B, S, H, D], key [B, T, D], weights [B, S, H] (one of
  // Float32, Float16, BFloat16), attention_bias Float32 [B, 1, S, T].
  // Output 0: Int64 [B, 1, S, top_k].
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  const Config& config() const { return config_; }

 private:
  Config config_;
};

class DsaIndexSelectFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

// The claim check: nothing when supported, else the refusal's display text.
std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node,
                                              std::span<const std::vector<tarnel_ir::Dim>> shapes,
                                              std::span<const DataType> dtypes);

}  // namespace tarnel_ep_cpu::kernels::dsa_index_select
