// The CPU kernel table: the fixed list of the provider's operator
// registrations, each an (op type, domain, since version) key bound to a new
// factory object in an OpRegistry. Every provider builds its own table; the
// host binding builds one more at start-up only to derive the operator
// descriptors.
//
// The list holds the registrations whose kernels exist, in registration
// order, one line each (kernel_table.cpp). A kernel family adds its rows at
// their place in that order, with the maker that builds its factory from the
// row's data.
//
// Builders may run concurrently on any thread; a finished table is only read.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "ep_api/registry.h"
#include "ep_cpu/kernels/op_descriptors.h"

namespace tarnel_ep_cpu::kernels {

// What a row's factory may be built with.
struct FactoryBuildData {
  uint64_t since_version = 0;  // of the row's own registration
};

using FactoryMaker = std::unique_ptr<tarnel_ep_api::KernelFactory> (*)(const FactoryBuildData&);

// Makers for the ways a factory is built: with nothing, or with the since
// version of its registration as a 32-bit or a 64-bit value.
template <class F>
std::unique_ptr<tarnel_ep_api::KernelFactory> stateless(const FactoryBuildData&) {
  return std::make_unique<F>();
}
template <class F>
std::unique_ptr<tarnel_ep_api::KernelFactory> with_since_version_32(const FactoryBuildData& d) {
  return std::make_unique<F>(static_cast<uint32_t>(d.since_version));
}
template <class F>
std::unique_ptr<tarnel_ep_api::KernelFactory> with_since_version_64(const FactoryBuildData& d) {
  return std::make_unique<F>(d.since_version);
}

// One registration: its key and the maker of its factory object.
struct CpuKernelRegistration {
  std::string_view op_type;
  std::string_view domain;  // "" for the ONNX domain
  uint64_t since_version;
  FactoryMaker make;
};

// The registrations in registration order.
std::span<const CpuKernelRegistration> cpu_kernel_registrations();

// A new registry holding every registration, each with its own factory.
tarnel_ep_api::OpRegistry build_cpu_registry();

// The same, and the sorted operator descriptors of that registry.
std::pair<tarnel_ep_api::OpRegistry, std::vector<CpuOpDescriptor>> build_cpu_registry_with_descriptors();

}  // namespace tarnel_ep_cpu::kernels
