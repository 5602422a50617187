// A registry holding every expected registration with a stand-in factory that
// only remembers its row, so lookups and descriptors can be checked against
// the full table before every kernel exists.
#pragma once

#include <memory>
#include <string>

#include "ep_api/registry.h"
#include "kernel_table_rows.h"

namespace tarnel_test {

class StandInFactory final : public tarnel_ep_api::KernelFactory {
 public:
  explicit StandInFactory(size_t row) : row_(row) {}
  size_t row() const { return row_; }
  tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node&, std::span<const std::vector<int64_t>>) const override {
    return tarnel_ep_api::fail("stand-in factory");
  }

 private:
  size_t row_;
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
  for (size_t i = 0; i < kExpectedCpuKernelTable.size(); ++i) {
    const ExpectedRegistration& r = kExpectedCpuKernelTable[i];
    registry.register_factory({std::string(r.op_type), std::string(r.domain), r.since_version},
                              std::make_unique<StandInFactory>(i));
  }
  return registry;
}

}  // namespace tarnel_test
