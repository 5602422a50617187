/*
 * Claims nodes, builds their kernels and moves bytes between host buffers. One registry serves
 * both the claim decision and the later factory lookup. Blocks from the allocator are wrapped with
 * this provider's device, the requested size and the alignment, and deallocate hands the same size
 * and alignment back, so the buffer itself carries what the release needs. In deallocate and copy
 * a buffer of another device faults, while a size that does not fit is returned as an error. The
 * initialized flag is recorded, but no operation here waits for it.
 */
#include "ep_cpu/provider.h"

#include <cstring>
#include <limits>

#include "ep_cpu/claims/claim_policy.h"
#include "ep_cpu/host_copy.h"
#include "ep_cpu/kernels/operator_table/kernel_table.h"
#include "ep_cpu/optimizer/pass_list.h"
#include "ep_cpu/scheduling/decode/process_bound.h"
#include "ep_cpu/scheduling/pools/general_pool.h"
#include "ir/fault.h"
#include "ir/text.h"
#include "ir/try.h"
#include "memory_governor/large_alloc_cache.h"

namespace tarnel_ep_cpu {

using tarnel_ep_api::DeviceBuffer;
using tarnel_ep_api::EpError;
using tarnel_ep_api::Result;
using tarnel_ir::cat;

namespace {

// A foreign buffer is the caller's contract violation, reported like a failed
// equality assertion.
[[noreturn]] void device_mismatch(std::string_view message, const tarnel_ir::DeviceId& left,
                                  const tarnel_ir::DeviceId& right) {
  tarnel_ir::fault(cat("assertion `left == right` failed: ", message, "\n  left: ", left, "\n right: ", right));
}

}  // namespace

CpuExecutionProvider::CpuExecutionProvider() : CpuExecutionProvider(kernels::build_cpu_registry()) {}

CpuExecutionProvider::CpuExecutionProvider(tarnel_ep_api::OpRegistry registry)
    : registry_(std::move(registry)), allocator_(tarnel_memory_governor::LargeAllocCache::make_default()) {}

Result<void> CpuExecutionProvider::initialize(const tarnel_ep_api::ProviderOptions&) {
  // An unusable scheduling setting keeps the provider from starting.
  TARNEL_TRY(kernels::matmul_nbits::try_bound_process_to_decode_budget());
  initialized_ = true;
  return {};
}

Result<void> CpuExecutionProvider::shutdown() {
  initialized_ = false;
  return {};
}

tarnel_ep_api::ClaimDecision CpuExecutionProvider::supports_op(const tarnel_ir::Node& node, uint64_t opset,
                                                              std::span<const std::vector<tarnel_ir::Dim>> shapes,
                                                              std::span<const tarnel_ep_api::DataType> dtypes,
                                                              std::span<const tarnel_ir::TensorLayout>) const {
  return cpu_claim_decision(registry_, node, opset, shapes, dtypes);
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> CpuExecutionProvider::get_kernel(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes, uint64_t opset) const {
  // The caller's opset picks the factory, even if the node carries another opset_version.
  const tarnel_ep_api::KernelFactory* factory = registry_.lookup(node.op_type, node.domain, opset);
  if (factory == nullptr) {
    return std::unexpected(EpError(EpError::NoHandler{node.domain.empty() ? std::string("ai.onnx") : node.domain,
                                                      node.op_type, opset}));
  }
  tarnel_ir::Node copy = node;
  // The node's own opset wins over the caller's. An opset beyond the int64 maximum is left unset
  // instead of turning negative.
  if (!copy.opset_version && opset <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    copy.opset_version = opset;
  }
  auto kernel = factory->create(copy, input_shapes);
  // A factory words its refusals as kernel failures; here they are failures
  // to compile the node.
  if (!kernel) {
    // Only an Execution error is reworded, with its message kept; another error is returned
    // unchanged below.
    if (const auto* e = kernel.error().get_if<EpError::Execution>()) return std::unexpected(EpError::compile(e->message));
  }
  return kernel;
}

Result<DeviceBuffer> CpuExecutionProvider::allocate(uint64_t size, uint64_t alignment) const {
  // A power of two has one bit set, so 64 & 63 is 0, while 48 & 47 is 32. Zero needs its own test
  // because 0 & anything is 0 and would pass.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return std::unexpected(EpError(EpError::AlignmentMismatch{}));
  auto block = allocator_->allocate(size, alignment);
  if (!block) {
    return tarnel_ep_api::fail(
        cat(kName, ": could not allocate ", size, " bytes aligned to ", alignment, ": ", block.error().message()));
  }
  return DeviceBuffer::from_raw_parts(*block, device_, size, alignment);
}

Result<void> CpuExecutionProvider::deallocate(DeviceBuffer buffer) const {
  if (buffer.device() != device_) {
    device_mismatch(cat(kName, ": refusing to deallocate a buffer from device ", buffer.device()), buffer.device(),
                    device_);
  }
  // A borrowed buffer does not own its memory, so nothing goes back to the allocator.
  if (buffer.kind() == DeviceBuffer::Kind::Borrowed) return {};
  // Both are read before into_raw consumes the buffer, because the allocator needs them again.
  const uint64_t size = buffer.size();
  const uint64_t alignment = buffer.alignment();
  if (void* block = std::move(buffer).into_raw()) allocator_->deallocate(block, size, alignment);
  return {};
}

Result<void> CpuExecutionProvider::copy(const DeviceBuffer& src, const DeviceBuffer& dst, uint64_t n) const {
  // The device checks run before the size check, so a foreign buffer faults even when n is 0.
  if (src.device() != device_) device_mismatch("cpu_ep::copy: foreign src buffer", src.device(), device_);
  if (dst.device() != device_) device_mismatch("cpu_ep::copy: foreign dst buffer", dst.device(), device_);
  if (n > src.size() || n > dst.size()) {
    return tarnel_ep_api::fail(cat("cpu_ep::copy: size ", n, " exceeds src ", src.size(), " or dst ", dst.size()));
  }
  // The two handles may name the same memory.
  if (n != 0) std::memmove(dst.data(), src.data(), n);
  return {};
}

Result<std::optional<tarnel_ep_api::DeviceFence>> CpuExecutionProvider::copy_async(const DeviceBuffer& src,
                                                                                   const DeviceBuffer& dst,
                                                                                   uint64_t n) const {
  TARNEL_TRY(copy(src, dst, n));
  return std::optional<tarnel_ep_api::DeviceFence>();
}

Result<void> CpuExecutionProvider::copy_from_host(const void* src, uint64_t n, const DeviceBuffer& dst) const {
  // Tests host access, not equality with device_: unlike in copy, a buffer of another device is
  // accepted if the host can reach it, and a refusal is an error rather than a fault.
  if (!dst.device().device_type.is_host_accessible()) {
    return tarnel_ep_api::fail(cat(kName, ": host upload is not implemented for device ", dst.device()));
  }
  if (n > dst.size()) {
    return tarnel_ep_api::fail(cat(kName, ": host upload of ", n, " bytes exceeds destination ", dst.size(), " bytes"));
  }
  // Returns before the upload threshold is read, and src is not touched.
  if (n == 0) return {};
  // A threshold of 0 keeps the plan at one thread. With a threshold of 1000, 999 bytes are planned
  // for one thread, while 1000 bytes ask the pool for its width.
  const uint64_t threshold = host_copy::parallel_min_bytes();
  // Asking the pool its width only when the upload could go parallel keeps
  // small uploads from creating the pool.
  const size_t threads = threshold != 0 && n >= threshold ? general_pool::num_threads() : 1;
  host_copy::copy_host_bytes(dst.data(), src, n, host_copy::plan_upload(n, threshold, threads));
  return {};
}

tarnel_optimizer::PassList CpuExecutionProvider::custom_passes() const {
  return optimizer::cpu_optimization_passes();
}

}  // namespace tarnel_ep_cpu
