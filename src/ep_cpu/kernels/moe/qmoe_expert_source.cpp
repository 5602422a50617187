/*
 * Provides the expert source that caches nothing: a lease dequantizes the expert on the spot, and
 * its memory goes when the last handle is dropped.
 */
#include "ep_cpu/kernels/moe/qmoe_expert_source.h"

#include "ep_cpu/kernels/moe/qmoe_checks.h"
#include "ep_cpu/kernels/moe/weight_offload.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::qmoe {

namespace {

class UncachedExpertSource final : public ExpertSource {
 public:
  Result<uint64_t> effective_budget_bytes() const override {
    const auto budget = effective_host_budget_u64(0);
    if (!budget) return std::unexpected(error("host-cache byte budget is not valid for the memory governor"));
    // The limit is 2^63 - 1, the largest signed 64-bit value; a larger budget is an error, not
    // clamped.
    if (*budget > (uint64_t{1} << 63) - 1) return std::unexpected(error("host-cache byte budget exceeds isize::MAX"));
    return *budget;
  }
  Result<std::shared_ptr<const DequantizedExpert>> lease_route_first_expert(
      uint32_t, int64_t, int64_t, uint64_t expert, uint64_t, const QuantizedExperts& fc1, const QuantizedExperts& fc2,
      const QuantizedExperts* fc3) const override {
    // Layer, bits, block size and byte size are ignored, since nothing is looked up or kept.
    return std::make_shared<const DequantizedExpert>(TARNEL_TRY(DequantizedExpert::load(expert, fc1, fc2, fc3, true)));
  }
};

}  // namespace

std::shared_ptr<const ExpertSource> uncached_expert_source() {
  // Built once, on first use; C++ makes that initialization thread-safe.
  static const std::shared_ptr<const ExpertSource> source = std::make_shared<UncachedExpertSource>();
  return source;
}

}  // namespace tarnel_ep_cpu::kernels::qmoe
