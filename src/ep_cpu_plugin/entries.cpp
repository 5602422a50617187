/*
 * Turns the CPU operator descriptors into registry entries for the plugin binding, and supplies
 * the callable with which the factory creates CPU providers. Types and constraints are copied into
 * vectors owned by the entry.
 */
#include "ep_cpu_plugin/entries.h"

#include "ep_cpu/provider.h"

namespace tarnel_ep_cpu_plugin {

using tarnel_ir::DataType;

std::vector<tarnel_ep_plugin::KernelRegistryEntry> build_kernel_registry_entries(
    std::span<const tarnel_ep_cpu::kernels::CpuOpDescriptor> descriptors) {
  std::vector<tarnel_ep_plugin::KernelRegistryEntry> entries;
  entries.reserve(descriptors.size());
  for (const auto& d : descriptors) {
    tarnel_ep_plugin::KernelRegistryEntry e;
    e.op_type = d.op_type;
    e.domain = d.domain;
    e.supported_types.assign(d.supported.begin(), d.supported.end());
    // Looked up by operator and domain alone: descriptors that differ only in since_version ask
    // for the same constraints.
    for (const auto& c : tarnel_ep_cpu::kernels::input_dtype_constraints_for_op(d.op_type, d.domain))
      e.input_constraints.emplace_back(c.position, std::vector<DataType>(c.types.begin(), c.types.end()));
    for (const auto& c : tarnel_ep_cpu::kernels::output_dtype_constraints_for_op(d.op_type, d.domain))
      e.output_constraints.emplace_back(c.position, std::vector<DataType>(c.types.begin(), c.types.end()));
    e.shape_family = tarnel_ep_cpu::kernels::output_shape_family_for_op(d.op_type, d.domain);
    e.since_version = static_cast<int32_t>(d.since_version);
    // The largest int32_t, so no later operator version falls outside the range.
    e.end_version = 2147483647;
    entries.push_back(std::move(e));
  }
  return entries;
}

tarnel_ep_plugin::factory::ProviderMaker cpu_provider_maker() {
  return []() -> std::unique_ptr<tarnel_ep_api::ExecutionProvider> {
    return std::make_unique<tarnel_ep_cpu::CpuExecutionProvider>();
  };
}

}  // namespace tarnel_ep_cpu_plugin
