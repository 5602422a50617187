// Workspaces: a kernel's scratch for one execution, carved out of the host's
// scratch memory with the size and alignment the kernel asks for.
//
// The answer depends only on the operands' extents, element types and
// presence, so each compiled node remembers it per operand signature (the 8
// most recently used), with a lock-free fast path for the first signature seen
// twice. The memory is placed where the node's operands live.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_plugin/error.h"
#include "ep_plugin/routing.h"
#include "host_api/ort_api.h"

namespace tarnel_ep_plugin::compute {

namespace ort = zendra_ort_sys;
using tarnel_ep_api::TensorMetadata;
using tarnel_ep_api::WorkspaceRequirement;

// The owned form of one operand's metadata.
struct OperandKey {
  std::vector<uint64_t> dims;
  bool present = false;
  tarnel_ir::DataType dtype = tarnel_ir::DataType::Undefined;

  bool matches(const TensorMetadata& m) const;
};
using Signature = std::vector<OperandKey>;

Signature signature_of(std::span<const TensorMetadata> operands);
bool signature_matches(const Signature& s, std::span<const TensorMetadata> operands);

class WorkspacePlanCache {
 public:
  static constexpr size_t kCapacity = 8;

  WorkspacePlanCache() = default;
  ~WorkspacePlanCache();
  WorkspacePlanCache(const WorkspacePlanCache&) = delete;
  WorkspacePlanCache& operator=(const WorkspacePlanCache&) = delete;

  // The hot plan's requirement when it is set and matches; never locks.
  std::optional<WorkspaceRequirement> hot(std::span<const TensorMetadata> operands) const;
  // Searches the list; a hit moves to the front and, if no hot plan is set
  // yet, becomes the hot plan.
  std::optional<WorkspaceRequirement> lookup(std::span<const TensorMetadata> operands);
  // Updates an equal signature, or inserts at the front (dropping the least
  // recently used entry when full).
  void remember(Signature signature, WorkspaceRequirement requirement);
  // Sets the hot plan unless one is set already.
  void publish_hot(const Signature& signature, WorkspaceRequirement requirement);

  size_t size() const;

 private:
  struct HotPlan {
    Signature signature;
    WorkspaceRequirement requirement;
  };
  mutable std::mutex mu_;
  std::vector<std::pair<Signature, WorkspaceRequirement>> plans_;
  std::atomic<HotPlan*> hot_{nullptr};
};

class DeviceStaging;

// The call's memory information, read at most once per compute call.
struct CallMemoryInfo {
  enum class State : uint8_t { NotComputed, None, Some };
  State state = State::NotComputed;
  const ort::OrtMemoryInfo* info = nullptr;
  bool device = false;  // Some: the memory is a device's
};

// Which kernel-context inputs feed the node: its input map (single node) or
// its routed sources (only GraphInput entries count).
struct WorkspaceOperands {
  const ort::OrtKernelContext* context = nullptr;
  std::span<const std::optional<uint64_t>> input_map;
  std::span<const NodeInputSource> routed;
  CallMemoryInfo* call = nullptr;
  const DeviceStaging* staging = nullptr;  // the compute info's, when it has one
};

using WorkspaceResult = PluginResult<std::optional<tarnel_ep_api::WorkspaceRegion>>;

// The kernel's workspace for these views: none for a kernel that asks none,
// a 0-byte requirement or a kernel that places its own, otherwise an aligned
// window of host scratch in the memory of the node's operands.
// `context_text` names the node.
WorkspaceResult prepare_workspace(const ort::OrtApi& api, const WorkspaceOperands& operands,
                                  const tarnel_ep_api::Kernel& kernel, WorkspacePlanCache& cache,
                                  std::span<const tarnel_ep_api::TensorView> views, std::string_view context_text);

// The start of a window of `bytes` aligned to `alignment` inside the block
// [block, block + block_len).
PluginResult<uintptr_t> align_workspace_window(uintptr_t block, uint64_t block_len, uint64_t bytes, uint64_t alignment);

std::string workspace_trace_line(std::string_view context_text, uintptr_t block, uintptr_t aligned, uint64_t bytes,
                                 uint64_t block_len, uint64_t alignment);

// VORQ_EP_WORKSPACE_TRACE is exactly "1"; read once per process.
bool workspace_trace_enabled();

}  // namespace tarnel_ep_plugin::compute
