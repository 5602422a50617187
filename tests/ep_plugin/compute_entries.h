// Compiled entries around the test kernels, and the compute infos holding
// them, for the tests that drive Compute directly.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "ep_plugin/compute.h"
#include "fake_host.h"
#include "test_kernels.h"

namespace tarnel_ep_plugin::testing {

using compute::CompiledKernelEntry;
using compute::ExportedComputeInfo;
using compute::NodeInputSource;
using compute::NodeOutputSink;
using tarnel_ir::DataType;
using SI = ShapeInference;

// `map` gives each kernel input's host input (nullopt: absent); `absent` the
// kernel outputs the host does not bind.
inline CompiledKernelEntry entry(std::unique_ptr<Kernel> kernel, SI strategy, std::vector<std::optional<uint64_t>> map,
                                 std::vector<DataType> out_types, std::vector<uint64_t> absent = {}) {
  const uint64_t ins = map.size(), outs = out_types.size();
  return CompiledKernelEntry{std::move(out_types), std::move(map), std::move(strategy), std::move(kernel),
                             std::move(absent),    ins,            outs};
}

// One Compute call of `info` through the host's callback.
inline StatusText run(ExportedComputeInfo& info, FakeKernelContext& ctx) {
  return take(compute::compute_execute(info.table(), nullptr, ctx.handle()));
}

inline FakeValue floats(std::vector<int64_t> dims, std::vector<float> v) {
  return make_value<float>(kFloat, std::move(dims), v);
}

// A host-resident compute info over `entries`.
inline std::unique_ptr<ExportedComputeInfo> info_of(std::vector<CompiledKernelEntry> entries) {
  auto info = std::make_unique<ExportedComputeInfo>(std::move(entries));
  info->host_resident = true;
  return info;
}

// ... over one entry.
inline std::unique_ptr<ExportedComputeInfo> one_node(CompiledKernelEntry e) {
  std::vector<CompiledKernelEntry> entries;
  entries.push_back(std::move(e));
  return info_of(std::move(entries));
}

}  // namespace tarnel_ep_plugin::testing
