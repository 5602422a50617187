// MoE ("com.microsoft"): a mixture-of-experts layer with float expert
// weights. Every token row goes to its top-k experts by the softmax of its
// router_probs row (treated as logits), each routed expert's feed-forward
// network runs once over its rows, and the weighted outputs are summed in
// ascending expert order. Float32, Float16 or BFloat16 operands (all alike)
// and output; everything is computed in f32.
//
// Expert weights are never copied for longer than a call: contiguous ones
// (Float32, Float16 or BFloat16) are read in place by the products, strided
// ones widened for the call. The other inputs are small: constant
// Float16/BFloat16 (or strided) ones are widened to f32 on their first use
// and kept by the kernel, keyed by the view they came from; fed ones are
// widened on every call and contiguous Float32 ones read in place.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/moe/moe_attributes.h"
#include "ir/node.h"

namespace tarnel_ep_cpu::kernels::moe {

using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// Widened f32 copies of constant inputs (the biases, not the expert weights),
// one slot per input position, reused while the same view (address, offset,
// type, dims, strides) comes back. Thread-safe; a copy stays alive for as
// long as a caller holds it.
class ConstantWidening {
 public:
  // Dense f32 values and what keeps them alive.
  struct Values {
    std::shared_ptr<const std::vector<float>> keep;
    dtype::DenseF32 dense;
    std::span<const float> span() const { return dense.span(); }
  };

  void set_mask(const std::vector<bool>& constant_mask);
  // The view as dense f32: a contiguous Float32 view in place, a kept copy
  // for a constant input, else a fresh widening. Fails as to_dense_f32_widen.
  Result<Values> get(std::string_view op, size_t position, const TensorView& view) const;
  // How many widenings were kept (for tests).
  uint64_t kept() const;

 private:
  struct Slot {
    const void* data = nullptr;
    uint64_t byte_offset = 0;
    tarnel_ir::DataType dtype = tarnel_ir::DataType::Undefined;
    std::vector<uint64_t> dims, strides;
    std::shared_ptr<const std::vector<float>> values;
  };
  std::vector<bool> mask_;
  mutable std::mutex mutex_;
  mutable std::vector<Slot> slots_;
  mutable uint64_t kept_ = 0;
};

class MoEKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit MoEKernel(MoeAttributes attrs) : attrs_(attrs) {}
  // Inputs: input [rows, H] or [B, S, H], router_probs [rows, E],
  // fc1_experts_weights [E, F, H], fc1_experts_bias [E, F]?,
  // fc2_experts_weights [E, H, I], fc2_experts_bias [E, H]?,
  // fc3_experts_weights [E, I, H]? and fc3_experts_bias [E, I]? (separate-gate
  // forms only). Output: input's shape.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  void set_constant_inputs(const std::vector<bool>& constant_mask) override { widening_.set_mask(constant_mask); }
  bool supports_strided_input(size_t) const override { return true; }
  const MoeAttributes& attributes() const { return attrs_; }
  const ConstantWidening& widening() const { return widening_; }

 private:
  MoeAttributes attrs_;
  ConstantWidening widening_;
};

class MoEFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

// The claim check: nothing when the factory would build the kernel and the
// node's wiring of fc3 suits its activation, else the refusal's display text
// ("kernel execution failed: MoE: ...").
std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node);

}  // namespace tarnel_ep_cpu::kernels::moe
