// What a compiled node of a device provider needs around each compute call:
// its host-resident inputs uploaded to the device before the kernel runs,
// workspaces and intermediates placed in the memory its operands live in, and
// outputs a kernel sizes on the device. A staging trace reports every
// decision.
//
// With the CPU provider only the trace is reached: it offers no copier, its
// compute infos are host-resident and its kernels ask for no workspace.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/provider.h"
#include "ep_plugin/error.h"
#include "ep_plugin/workspace.h"
#include "host_api/ort_api.h"

namespace tarnel_ep_plugin::compute {

namespace ort = zendra_ort_sys;
using tarnel_ir::DataType;

// Where a memory info places tensors; also the state byte of a staging.
enum class Placement : uint8_t { Host = 0, Device = 1, Unavailable = 2 };

// A compute info's means to put host bytes on the device: the provider's
// copier and the device memory info made for it at Compile (owned, released
// through the host).
class DeviceStaging {
 public:
  DeviceStaging() = default;
  DeviceStaging(DeviceStaging&& o) noexcept
      : copier(std::move(o.copier)), memory_info(std::exchange(o.memory_info, nullptr)), state(o.state) {}
  DeviceStaging& operator=(DeviceStaging&& o) noexcept;
  DeviceStaging(const DeviceStaging&) = delete;
  DeviceStaging& operator=(const DeviceStaging&) = delete;
  ~DeviceStaging();

  std::shared_ptr<tarnel_ep_api::HostToDeviceCopier> copier;
  ort::OrtMemoryInfo* memory_info = nullptr;
  Placement state = Placement::Unavailable;  // of memory_info; Unavailable when none was made
};

// Makes the staging's memory info for (name, memory device type, vendor id)
// and replaces what `staging` held. Answers the new state.
Placement set_device_staging(DeviceStaging& staging, std::shared_ptr<tarnel_ep_api::HostToDeviceCopier> copier,
                             std::string_view memory_name, int memory_device_type, uint32_t vendor_id);

// The host memory device type a provider's staging memory is made with: 0
// for Cpu, 3 (NPU) for Qnn, 1 (GPU) for every other device.
int staging_memory_device_type(tarnel_ir::DeviceType type);

// Element types with a fixed width of whole bytes: the only ones staged or
// sized on the device.
bool is_whole_byte_type(DataType dt);

// Uploads the node's host-resident inputs before its kernel runs. `slots`
// holds per operand the kernel-context input it is bound to (none when it is
// not bound to one); `host_operands` are operands the kernel reads on the host
// and that stay there; `output_memory` are the memory infos of the outputs
// the host allocated for the call. A staged operand's view is pointed at its
// device copy.
PluginResult<void> stage_host_boundary_inputs(
    std::string_view label, const ort::OrtApi& api, const ort::OrtKernelContext* context, const DeviceStaging& staging,
    std::span<tarnel_ep_api::TensorView> views, std::span<const std::optional<uint64_t>> slots,
    std::span<const uint64_t> host_operands, std::span<const ort::OrtMemoryInfo* const> output_memory);

// The call's memory: the first input in device memory, else the staging's
// memory info, else the first input's; Unavailable when nothing can be read.
std::pair<const ort::OrtMemoryInfo*, Placement> device_mem_info(const ort::OrtApi& api,
                                                                const ort::OrtKernelContext* context,
                                                                const DeviceStaging* staging);

// Where a workspace goes: the memory shared by the node's bound inputs, or the
// call's memory when it has none; counts one placement query.
struct OperandMemory {
  enum class Kind : uint8_t { Shared, Call, Mixed, Unavailable };
  Kind kind = Kind::Unavailable;
  const ort::OrtMemoryInfo* info = nullptr;
  uint64_t first = 0, second = 0;  // Mixed: the two kernel-context inputs that differ
};
OperandMemory operand_mem_info(const ort::OrtApi& api, const WorkspaceOperands& operands);

// The shapes a device-workspace kernel will produce, checked against what the
// node declares, before its outputs are allocated.
PluginResult<std::vector<std::optional<tarnel_ep_api::KernelSizedOutputMetadata>>>
run_device_kernel_sized(const tarnel_ep_api::Kernel& kernel, std::span<const tarnel_ep_api::TensorView> inputs,
                        const std::vector<bool>& present, const std::vector<DataType>& declared,
                        std::string_view label);

// ZENDRA_PLUGIN_TRANSFER_TRACE is exactly "1"; read at the first use (a cell
// of its own, apart from the transfer trace's).
bool staging_trace_enabled();
// With the staging trace on, writes the line as the transfer trace does.
void staging_log(std::string_view line);

namespace testing {
// Forces the staging trace on or off; none makes the next use read the
// environment again.
void set_staging_trace(std::optional<bool> on);
}  // namespace testing

}  // namespace tarnel_ep_plugin::compute
