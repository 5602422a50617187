// A registry holding every registration of the kernel table, each with its
// claim check but a stand-in factory that only remembers its line and builds
// no kernel, so lookups, descriptors and claims can be checked on the table's
// keys without the kernels behind them.
#pragma once

#include <memory>
#include <string>

#include "ep_api/registry.h"
#include "ep_cpu/kernels/operator_table/kernel_table.h"

namespace tarnel_test {

class StandInFactory final : public tarnel_ep_api::KernelFactory {
 public:
  explicit StandInFactory(size_t line) : line_(line) {}
  // Index into cpu_kernel_registrations().
  size_t line() const { return line_; }
  tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node&, std::span<const std::vector<int64_t>>) const override {
    return tarnel_ep_api::fail("stand-in factory");
  }

 private:
  size_t line_;
};

// What a stand-in factory hands out when a test needs a kernel to exist.
struct NullKernel final : tarnel_ep_api::Kernel {
  tarnel_ep_api::Result<void> execute(std::span<const tarnel_ep_api::TensorView>,
                                      std::span<const tarnel_ep_api::TensorMut>) const override {
    return {};
  }
};

inline tarnel_ep_api::OpRegistry stand_in_registry() {
  tarnel_ep_api::OpRegistry registry;
  const auto lines = tarnel_ep_cpu::kernels::cpu_kernel_registrations();
  for (size_t i = 0; i < lines.size(); ++i) {
    const tarnel_ep_cpu::kernels::CpuKernelRegistration& r = lines[i];
    registry.register_factory({std::string(r.op_type), std::string(r.domain), r.since_version},
                              std::make_unique<StandInFactory>(i), r.facts->claim);
  }
  return registry;
}

}  // namespace tarnel_test
