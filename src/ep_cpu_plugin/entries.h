// The CPU operator descriptors as the binding's registry entries, and the
// maker of the CPU provider.
#pragma once

#include <span>
#include <vector>

#include "ep_cpu/kernels/operator_table/op_descriptors.h"
#include "ep_plugin/factory.h"
#include "ep_plugin/registry_entry.h"

namespace tarnel_ep_cpu_plugin {

// One entry per descriptor, in the descriptors' order: its types and since
// version, the operator's input constraints, output 0 limited to Int64 for
// DsaIndexSelect of "pkg.vorq", and the open end version.
std::vector<tarnel_ep_plugin::KernelRegistryEntry> build_kernel_registry_entries(
    std::span<const tarnel_ep_cpu::kernels::CpuOpDescriptor> descriptors);

// A fresh CpuExecutionProvider per call.
tarnel_ep_plugin::factory::ProviderMaker cpu_provider_maker();

}  // namespace tarnel_ep_cpu_plugin
