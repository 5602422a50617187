// An execution provider for the binding's unit tests: it supports the op
// types it is told, builds the test kernels it is given, and counts its
// lifecycle calls.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "ep_api/provider.h"
#include "ep_plugin/registry_entry.h"
#include "ir/fault.h"
#include "test_kernels.h"

namespace tarnel_ep_plugin::testing {

using tarnel_ep_api::ClaimDecision;
using tarnel_ep_api::DeviceBuffer;
using tarnel_ep_api::EpError;
using tarnel_ep_api::ExecutionProvider;

struct ProviderLog {
  int initialized = 0;
  int shut_down = 0;
  std::vector<std::string> kernels_made;  // op types, in order
};

class TestProvider : public ExecutionProvider {
 public:
  using Maker = std::function<std::unique_ptr<Kernel>()>;
  explicit TestProvider(std::shared_ptr<ProviderLog> log = std::make_shared<ProviderLog>()) : log_(std::move(log)) {}

  // Supports `op` and builds its kernels with `make` (a float sum by default).
  TestProvider& with(const std::string& op, Maker make = [] { return float_sum_kernel(); }) {
    makers_[op] = std::move(make);
    return *this;
  }
  TestProvider& failing_kernel_for(const std::string& op) {
    makers_[op] = nullptr;
    return *this;
  }
  // Its claim check of `op` faults.
  TestProvider& faulting_claim_for(const std::string& op) {
    faulting_claims_.insert(op);
    return *this;
  }
  std::optional<std::string> init_error;

  std::string_view name() const override { return "test_ep"; }
  tarnel_ir::DeviceType device_type() const override { return tarnel_ir::DeviceType::Cpu; }
  tarnel_ir::DeviceId device_id() const override { return tarnel_ir::DeviceId::cpu(); }
  Result<void> initialize(const tarnel_ep_api::ProviderOptions&) override {
    ++log_->initialized;
    if (init_error) return std::unexpected(EpError::initialization(*init_error));
    return {};
  }
  Result<void> shutdown() override {
    ++log_->shut_down;
    return {};
  }
  ClaimDecision supports_op(const tarnel_ir::Node& node, uint64_t, std::span<const std::vector<tarnel_ir::Dim>>,
                            std::span<const tarnel_ir::DataType>,
                            std::span<const tarnel_ir::TensorLayout>) const override {
    if (faulting_claims_.contains(node.op_type)) tarnel_ir::fault("claim check of " + node.op_type + " broke");
    if (makers_.contains(node.op_type)) return ClaimDecision::supported({});
    return ClaimDecision::unsupported("not a test op");
  }
  Result<std::unique_ptr<Kernel>> get_kernel(const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>,
                                             uint64_t) const override {
    auto it = makers_.find(node.op_type);
    if (it == makers_.end() || !it->second)
      return std::unexpected(EpError::compile("no kernel for " + node.op_type));
    log_->kernels_made.push_back(node.op_type);
    return it->second();
  }
  Result<DeviceBuffer> allocate(uint64_t, uint64_t) const override { return std::unexpected(EpError::execution("no")); }
  Result<void> deallocate(DeviceBuffer) const override { return {}; }
  Result<void> copy(const DeviceBuffer&, const DeviceBuffer&, uint64_t) const override { return {}; }
  Result<std::optional<tarnel_ep_api::DeviceFence>> copy_async(const DeviceBuffer&, const DeviceBuffer&,
                                                               uint64_t) const override {
    return std::nullopt;
  }
  Result<void> copy_from_host(const void*, uint64_t, const DeviceBuffer&) const override { return {}; }
  Result<void> sync() const override { return {}; }

 private:
  std::shared_ptr<ProviderLog> log_;
  std::map<std::string, Maker> makers_;
  std::set<std::string> faulting_claims_;
};

// The registration the binding is given for a test op type: every element
// type, and the output-shape family the op type takes (a provider names it
// beside each registration; without one the binding shapes none of these).
inline KernelRegistryEntry test_registration(const std::string& op) {
  using tarnel_ep_api::OutputShapeFamily;
  KernelRegistryEntry e;
  e.op_type = op;
  for (int code = 1; code < tarnel_ir::kDataTypeCount; ++code)
    e.supported_types.push_back(static_cast<tarnel_ir::DataType>(code));
  if (op == "Add") e.shape_family = OutputShapeFamily::Broadcast;
  if (op == "Relu" || op == "Neg" || op == "Floor") e.shape_family = OutputShapeFamily::SameShape;
  e.since_version = 1;
  return e;
}

// The registrations of every op type the binding's tests build nodes of.
inline std::vector<KernelRegistryEntry> test_registrations() {
  std::vector<KernelRegistryEntry> out;
  for (const char* op : {"Add", "Relu", "Neg", "Floor", "Split"}) out.push_back(test_registration(op));
  return out;
}

}  // namespace tarnel_ep_plugin::testing
