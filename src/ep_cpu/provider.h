// CpuExecutionProvider: the provider of this system. It owns its kernel
// table, allocates host memory through its own large-allocation cache, claims
// nodes by the CPU claim policy and copies bytes between host buffers, large
// uploads in parallel chunks. Every other interface operation keeps its
// default.
//
// Thread safety: shared by the binding's threads. Claims, kernel creation and
// copies only read the provider; allocations go to the cache, which is safe
// for concurrent use. initialize and shutdown need exclusive access.
#pragma once

#include <memory>
#include <string_view>

#include "ep_api/provider.h"
#include "ep_api/registry.h"
#include "memory_api/allocator.h"

namespace tarnel_ep_cpu {

class CpuExecutionProvider final : public tarnel_ep_api::ExecutionProvider {
 public:
  static constexpr std::string_view kName = "cpu_ep";

  // Builds its own kernel table and a new default large-allocation cache.
  CpuExecutionProvider();
  // The same with the given kernel table instead (tests).
  explicit CpuExecutionProvider(tarnel_ep_api::OpRegistry registry);
  CpuExecutionProvider(const CpuExecutionProvider&) = delete;
  CpuExecutionProvider& operator=(const CpuExecutionProvider&) = delete;

  std::string_view name() const override { return kName; }
  tarnel_ep_api::DeviceType device_type() const override { return tarnel_ep_api::DeviceType::Cpu; }
  tarnel_ep_api::DeviceId device_id() const override { return device_; }

  // Binds the process once to the configured decode thread budget; a scheduler
  // configuration that does not parse fails and leaves the flag as it was.
  // The options are not read.
  tarnel_ep_api::Result<void> initialize(const tarnel_ep_api::ProviderOptions& options) override;
  // Clears the flag; releases nothing.
  tarnel_ep_api::Result<void> shutdown() override;
  bool initialized() const { return initialized_; }

  tarnel_ep_api::ClaimDecision supports_op(const tarnel_ir::Node& node, uint64_t opset,
                                           std::span<const std::vector<tarnel_ir::Dim>> shapes,
                                           std::span<const tarnel_ep_api::DataType> dtypes,
                                           std::span<const tarnel_ir::TensorLayout> layouts) const override;
  // The factory registered for the node at `opset` builds the kernel from a
  // copy of the node whose missing opset is filled in; its errors pass
  // through. Without a registration: EpError::NoHandler.
  tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> get_kernel(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes, uint64_t opset) const override;

  // A non-zero power-of-two alignment, else EpError::AlignmentMismatch.
  tarnel_ep_api::Result<tarnel_ep_api::DeviceBuffer> allocate(uint64_t size, uint64_t alignment) const override;
  // Faults on a buffer of another device.
  tarnel_ep_api::Result<void> deallocate(tarnel_ep_api::DeviceBuffer buffer) const override;
  // Both buffers must be this provider's (else a fault); n may not exceed
  // either size.
  tarnel_ep_api::Result<void> copy(const tarnel_ep_api::DeviceBuffer& src, const tarnel_ep_api::DeviceBuffer& dst,
                                   uint64_t n) const override;
  // Runs copy to completion; never answers a fence.
  tarnel_ep_api::Result<std::optional<tarnel_ep_api::DeviceFence>> copy_async(
      const tarnel_ep_api::DeviceBuffer& src, const tarnel_ep_api::DeviceBuffer& dst, uint64_t n) const override;
  // Host-accessible destinations only; large uploads run in parallel chunks.
  tarnel_ep_api::Result<void> copy_from_host(const void* src, uint64_t n,
                                             const tarnel_ep_api::DeviceBuffer& dst) const override;
  tarnel_ep_api::Result<void> sync() const override { return {}; }
  // cpu_optimization_passes(); nothing in this system runs them.
  tarnel_optimizer::PassList custom_passes() const override;

  const tarnel_ep_api::OpRegistry& registry() const { return registry_; }
  const std::shared_ptr<tarnel_memory_api::DeviceAllocator>& allocator() const { return allocator_; }

 private:
  tarnel_ep_api::OpRegistry registry_;
  std::shared_ptr<tarnel_memory_api::DeviceAllocator> allocator_;
  tarnel_ep_api::DeviceId device_ = tarnel_ep_api::DeviceId::cpu();
  bool initialized_ = false;
};

}  // namespace tarnel_ep_cpu
