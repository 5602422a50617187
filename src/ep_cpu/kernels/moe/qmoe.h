// QMoE ("com.microsoft"): a mixture-of-experts layer whose expert weights are
// integer affine-quantized blocks (1, 2, 4 or 8-bit codes, one f32 scale per
// block_size inputs, optional packed zero points). Every token row goes to
// its top-k experts; each routed expert is dequantized to f32 once per call
// (or leased from the weight-offload expert source) and its network runs over
// all of its rows; every (row, slot) contribution is kept apart and the row
// sums them in selection order, so neither the expert order, the source nor
// threading changes the result. Float32 activations and output only.
//
// Environment: ZENDRA_WEIGHT_OFFLOAD ("1": lease memory-mapped experts from
// the expert source) and ZENDRA_WEIGHT_OFFLOAD_PREFETCH ("0": no prefetch
// worker), read at each kernel creation; ZENDRA_QMOE_ROUTE_DUMP (set: one
// "QMOE_ROUTE_CPU ..." line per routed row on standard error), read per row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ep_cpu/kernels/moe/moe_attributes.h"
#include "ep_cpu/kernels/moe/qmoe_expert_source.h"
#include "ep_cpu/kernels/moe/quantized_experts.h"
#include "ir/node.h"

namespace tarnel_ep_cpu::kernels::qmoe {

using moe::MoeAttributes;
using tarnel_ep_api::TensorMut;

struct QuantizedMoeAttributes {
  MoeAttributes moe;
  int64_t expert_weight_bits = 4;
  int64_t block_size = 0;
};

// The MoE attributes ("MoE: ..." on failure), expert_weight_bits (1, 2, 4,
// 8), block_size (a power of two, at least 16) and quant_type ("int").
Result<QuantizedMoeAttributes> quantized_moe_attributes(const tarnel_ir::Node& node);

// The claim check: the attributes, the wiring every call would refuse (FP4
// and FP8 inputs, fc3 inputs the activation lacks or has no use for), and the
// element types the kernel takes (Float32 activations, router and scales;
// Uint8 codes and zero points) as far as the host graph states them. Nothing
// when supported, else the reason.
std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node,
                                              std::span<const tarnel_ir::DataType> input_types = {});

// Everything execute validated, handed to the execution phase.
struct ValidatedCall {
  uint64_t R = 0, H = 0, E = 0, I = 0, F = 0;
  std::vector<float> input, logits;
  std::optional<std::vector<float>> router_weights, b1, b2, b3;
  std::optional<QuantizedExperts> fc1, fc2, fc3;
};

class QMoEKernel final : public tarnel_ep_api::Kernel {
 public:
  QMoEKernel(QuantizedMoeAttributes attrs, std::shared_ptr<const ExpertSource> host_cache, uint32_t layer_id,
             bool weight_offload, bool prefetch)
      : attrs_(attrs), host_cache_(std::move(host_cache)), layer_id_(layer_id), weight_offload_(weight_offload),
        prefetch_(prefetch) {}

  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }

  // The first phase of execute: every check, in order, and the dense reads.
  Result<ValidatedCall> validate(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const;

  const QuantizedMoeAttributes& attributes() const { return attrs_; }
  uint32_t layer_id() const { return layer_id_; }
  bool weight_offload() const { return weight_offload_; }
  bool prefetch() const { return prefetch_; }

 private:
  // The second phase: routing, the expert paths, accumulation.
  Result<std::vector<float>> run(const ValidatedCall& call) const;

  QuantizedMoeAttributes attrs_;
  std::shared_ptr<const ExpertSource> host_cache_;
  uint32_t layer_id_ = 0;
  bool weight_offload_ = false;
  bool prefetch_ = true;
};

class QMoEFactory final : public tarnel_ep_api::KernelFactory {
 public:
  // Every kernel leases from `host_cache` on its weight-offload path.
  explicit QMoEFactory(std::shared_ptr<const ExpertSource> host_cache = uncached_expert_source())
      : host_cache_(std::move(host_cache)) {}
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;

 private:
  std::shared_ptr<const ExpertSource> host_cache_;
};

// The QMOE_ROUTE_CPU line of one row (without the line feed), numbered
// `call`: chosen experts in selection order and sorted, the smallest chosen
// and largest rejected logit and their margin.
std::string route_dump_line(uint64_t call, uint64_t row, std::span<const float> logits,
                            std::span<const uint64_t> chosen);
// "1.50000000e0", "-2.50000000e-1", "inf", "-inf", "NaN".
std::string dump_number(float v);

}  // namespace tarnel_ep_cpu::kernels::qmoe
