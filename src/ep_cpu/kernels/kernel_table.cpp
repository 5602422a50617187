#include "ep_cpu/kernels/kernel_table.h"

#include "ep_cpu/kernels/elementwise/add.h"
#include "ep_cpu/kernels/elementwise/elementwise.h"
#include "ep_cpu/kernels/matmul/matmul.h"
#include "ep_cpu/kernels/matmul_nbits/matmul_nbits.h"

namespace tarnel_ep_cpu::kernels {

namespace {

constexpr std::string_view kOnnx = "";
constexpr std::string_view kMs = "com.microsoft";
[[maybe_unused]] constexpr std::string_view kVorq = "pkg.vorq";

// Fills an empty registry with every registration, in order.
tarnel_ep_api::OpRegistry build_cpu_registry_recorded_inner() {
  tarnel_ep_api::OpRegistry registry;
  for (const CpuKernelRegistration& r : cpu_kernel_registrations()) {
    registry.register_factory(tarnel_ep_api::OpKey{std::string(r.op_type), std::string(r.domain), r.since_version},
                              r.make(FactoryBuildData{r.since_version}));
  }
  return registry;
}

}  // namespace

std::span<const CpuKernelRegistration> cpu_kernel_registrations() {
  // One line per registration, in registration order. Operators with several
  // since versions get one line per version, each building its own factory.
  static const std::vector<CpuKernelRegistration> rows = {
      {"MatMul", kOnnx, 1, stateless<matmul::MatMulFactory>},
      {"MatMulNBits", kMs, 1, stateless<matmul_nbits::MatMulNBitsFactory>},
      {"Add", kOnnx, 1, stateless<add::AddFactory>},
      {"Sub", kOnnx, 1, stateless<elementwise::SubFactory>},
      {"Mul", kOnnx, 1, stateless<elementwise::MulFactory>},
      {"Div", kOnnx, 1, stateless<elementwise::DivFactory>},
      {"Mod", kOnnx, 10, stateless<elementwise::ModFactory>},
      {"Pow", kOnnx, 1, stateless<elementwise::PowFactory>},
      {"Min", kOnnx, 1, stateless<elementwise::MinFactory>},
      {"Max", kOnnx, 1, stateless<elementwise::MaxFactory>},
      {"Sum", kOnnx, 1, stateless<elementwise::SumFactory>},
      {"Mean", kOnnx, 1, stateless<elementwise::MeanFactory>},
      {"Sqrt", kOnnx, 1, stateless<elementwise::SqrtFactory>},
      {"Erf", kOnnx, 1, stateless<elementwise::ErfFactory>},
      {"Tanh", kOnnx, 1, stateless<elementwise::TanhFactory>},
  };
  return rows;
}

tarnel_ep_api::OpRegistry build_cpu_registry() { return build_cpu_registry_recorded_inner(); }

std::pair<tarnel_ep_api::OpRegistry, std::vector<CpuOpDescriptor>> build_cpu_registry_with_descriptors() {
  tarnel_ep_api::OpRegistry registry = build_cpu_registry_recorded_inner();
  std::vector<CpuOpDescriptor> descriptors = descriptors_from_registry(registry);
  return {std::move(registry), std::move(descriptors)};
}

}  // namespace tarnel_ep_cpu::kernels
