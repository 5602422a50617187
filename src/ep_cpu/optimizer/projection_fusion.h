// CpuProjectionFusion: the gate and up projections of a SiLU-gated product,
// Mul(Swish(A x Wgate), A x Wup) with both products 4-bit MatMulNBits on the
// same A, become one MatMulNBits over the weights and scales concatenated
// along N, followed by a Split on the last axis that gives back both results.
// The activation and the Mul stay and read the same values as before.
#pragma once

#include <optional>

#include "ep_cpu/optimizer/pass_routines.h"

namespace tarnel_ep_cpu::optimizer {

// One parsed 4-bit MatMulNBits without zero points, g_idx or bias.
struct Projection {
  std::vector<uint8_t> weight_bytes;  // [N, n_blocks, blob_size]
  std::vector<uint8_t> scale_bytes;   // [N, n_blocks] f32
  int64_t k = 0;
  int64_t n = 0;
  int64_t bits = 4;
  int64_t block_size = 0;
  int64_t accuracy_level = 0;
  NodeId node;
  ValueId input;
  ValueId output;
  ValueId weight_value;
  ValueId scales_value;

  static std::optional<Projection> parse(const Graph& graph, NodeId node, const PassContext& ctx);
  // Same A, K, bits, block size and accuracy level, and outputs equal but
  // for the last dimension.
  bool compatible_with(const Projection& other, const Graph& graph) const;
};

class ProjectionFusion final : public OptimizationPass {
 public:
  explicit ProjectionFusion(bool enabled) : enabled_(enabled) {}
  std::string_view name() const override { return "CpuProjectionFusion"; }
  PassResult<void> run(Graph& graph, const PassContext& ctx) const override;
  bool enabled() const { return enabled_; }

 private:
  bool enabled_;
};

}  // namespace tarnel_ep_cpu::optimizer
