// The ONNX Einsum kernel (ai.onnx, since 12) and its claim check.
//
// The factory plans the equation once against the extents known at compile
// time and keeps the plan; each call checks its tensors against it and runs
// one route: a permutation copy (or a zero-copy view), a GEMM through the
// kernel's own MatMul kernel, a contraction tree, the strided GenericNative
// loops, or the f64 oracle. Every successful call counts its route in the
// process-wide counters of route_telemetry.h.
//
// Extents that are not static reach the factory as 0; the kernel plans them
// as unknown and plans each call that brings other extents with that call's
// own dims, so a node with a symbolic dimension runs for every size.
//
// VORQ_CPU_EINSUM_MODE ("optimized", "generic"/"generic-native", "oracle",
// any ASCII case; empty or blank is the default) is read at every kernel
// creation unless the factory fixes the mode.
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
#include "ep_cpu/kernels/einsum/scratch_retention.h"
#include "ep_cpu/kernels/matmul/matmul.h"
#include "ir/einsum/plan.h"
#include "ir/node.h"
#include "ir/shape.h"

namespace tarnel_ep_cpu::kernels::einsum {

using tarnel_ir::einsum::EinsumShapePlan;

enum class EinsumMode : uint8_t { Optimized = 0, GenericNative = 1, Oracle = 2 };
inline constexpr uint8_t kEinsumModeFromEnv = 255;

enum class EinsumRoute : uint8_t {
  PermutationCopy = 0,
  ReductionLoops = 1,
  GenericNative = 2,
  ExactTree = 3,
  GreedyTree = 4,
  Oracle = 5,
  GemmDirect = 6,
  GemmScratch = 7,
  ScalarGemm = 8,
};

// The counter slot of a route: the oracle counts last.
inline constexpr size_t kRouteSlot[9] = {0, 1, 2, 3, 4, 8, 5, 6, 7};
inline size_t route_slot(EinsumRoute r) { return kRouteSlot[static_cast<size_t>(r)]; }

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

// The mode named by VORQ_CPU_EINSUM_MODE now.
Result<EinsumMode> einsum_mode_from_env();

// The node's "equation" attribute as written.
Result<std::string> equation(const tarnel_ir::Node& node);

// 2 * batch * m * k * n of a GEMM plan; none when a size is unknown or the
// count overflows.
std::optional<uint64_t> gemm_flops(const tarnel_ir::einsum::EinsumContractionPlan& gemm);

// Why the host should keep the node, or nothing when we run it. A dim that is
// not static counts as unknown; an absent type as not yet inferred.
std::optional<std::string> unsupported_reason_for_opset(const tarnel_ir::Node& node, uint64_t opset,
                                                        std::span<const std::optional<std::vector<tarnel_ir::Dim>>> shapes,
                                                        std::span<const std::optional<tarnel_ir::DataType>> types);

class EinsumKernel final : public tarnel_ep_api::Kernel {
 public:
  EinsumKernel(EinsumShapePlan plan, std::optional<uint64_t> flops, EinsumScratchRetention retention, EinsumMode mode);

  Result<EinsumRoute> execute_with_route(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const;

  void set_constant_inputs(const std::vector<bool>& constant_mask) override;
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  std::optional<uint64_t> estimated_flops() const override { return flops_; }
  std::optional<std::vector<tarnel_ep_api::OutputView>> view_outputs(
      std::span<const TensorView> inputs, std::span<const tarnel_ep_api::TensorMetadata> output_hints,
      size_t num_outputs) const override;
  bool may_produce_views() const override;

  const EinsumShapePlan& plan() const { return *creation_plan_; }
  EinsumMode mode() const { return mode_; }
  const EinsumScratchRetention& retention() const { return retention_; }
  const matmul::MatMulKernel& matmul() const { return matmul_; }
  // Whether the host marked input `i` constant (set_constant_inputs).
  bool input_is_constant(size_t i) const { return i < constant_.size() && constant_[i]; }

  // with_scratch on f32 for the oracle and the f32-scratch GEMM route.
  template <class Body>
  Result<void> with_f32_scratch(size_t len, Body&& body) const {
    return retention_.with_scratch<float>(len, std::forward<Body>(body));
  }

  // The plan a call with these input dims runs under: the creation plan when
  // it fixed every extent or the dims are the ones it saw, else a plan of the
  // call's own extents (the last one is kept for the next call).
  Result<std::shared_ptr<const EinsumShapePlan>> plan_for(std::span<const std::vector<uint64_t>> dims) const;

 private:
  Result<EinsumRoute> run_route(const EinsumShapePlan& plan, std::span<const TensorView> inputs,
                                std::span<const TensorMut> outputs) const;

  matmul::MatMulKernel matmul_;
  std::vector<bool> constant_;
  std::optional<uint64_t> flops_;
  EinsumScratchRetention retention_;
  EinsumMode mode_;
  bool plan_has_open_extents_ = false;
  std::shared_ptr<const EinsumShapePlan> creation_plan_;
  mutable std::mutex call_plan_mutex_;
  mutable std::vector<std::vector<uint64_t>> call_plan_dims_;
  mutable std::shared_ptr<const EinsumShapePlan> call_plan_;
};

class EinsumFactory final : public tarnel_ep_api::KernelFactory {
 public:
  // A factory of its own kernel table: a new retention, the mode from the
  // environment.
  EinsumFactory() : EinsumFactory(EinsumScratchRetention{}) {}
  explicit EinsumFactory(EinsumScratchRetention retention, uint8_t mode = kEinsumModeFromEnv)
      : retention_(std::move(retention)), mode_(mode) {}
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;

  const EinsumScratchRetention& retention() const { return retention_; }

 private:
  EinsumScratchRetention retention_;
  uint8_t mode_;
};

}  // namespace tarnel_ep_cpu::kernels::einsum
