// Where QMoE's weight-offload path takes its experts from. The process-wide
// host expert cache is one such source (it keeps, protects and evicts
// dequantized experts under a byte budget); until a kernel is handed one, an
// uncached source loads every lease anew. Sources are shared by every QMoE
// kernel of a process and leased from several threads at once.
#pragma once

#include <cstdint>
#include <memory>

#include "ep_api/error.h"
#include "ep_cpu/kernels/moe/quantized_experts.h"

namespace tarnel_ep_cpu::kernels::qmoe {

class ExpertSource {
 public:
  virtual ~ExpertSource() = default;
  // The byte budget in force; 0 means unbounded.
  virtual Result<uint64_t> effective_budget_bytes() const = 0;
  // Expert `expert` of the layer's projections, valid while the handle is held.
  virtual Result<std::shared_ptr<const DequantizedExpert>> lease_route_first_expert(
      uint32_t layer, int64_t bits, int64_t block_size, uint64_t expert, uint64_t expert_bytes,
      const QuantizedExperts& fc1, const QuantizedExperts& fc2, const QuantizedExperts* fc3) const = 0;

 protected:
  ExpertSource() = default;
};

// Keeps nothing: every lease loads a counted copy. Its budget is
// ZENDRA_WEIGHT_OFFLOAD_HOST_BYTES when set, else 0.
std::shared_ptr<const ExpertSource> uncached_expert_source();

}  // namespace tarnel_ep_cpu::kernels::qmoe
