// The CPU kernel table: the fixed list of the provider's operator
// registrations, each an (op type, domain, since version) key bound to a new
// factory object in an OpRegistry. Every provider builds its own table; the
// host binding builds one more at start-up only to derive the operator
// descriptors.
//
// The list holds the registrations in registration order, one line each
// (kernel_table.cpp): the key, the maker that builds the factory from the
// line's data, the operator's facts (operator_facts.h: element types and the
// claim check) and its output-shape family. It is the one table of operators:
// the registry, the claim policy (through the checks the registry binds to
// each factory), the descriptors and, through them, the host binding's kernel
// definitions and output-shape selection read it. Adding an operator is a line here plus its kernel folder.
//
// Builders may run concurrently on any thread; a finished table is only read.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "ep_api/output_shape_family.h"
#include "ep_api/registry.h"
#include "ep_cpu/kernels/operator_table/op_descriptors.h"
#include "ep_cpu/kernels/operator_table/operator_facts.h"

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

// One registration: its key, the maker of its factory object, the facts of its
// operator and how the binding shapes its outputs (every line of one op type
// and domain names the same facts and the same family).
struct CpuKernelRegistration {
  std::string_view op_type;
  std::string_view domain;  // "" for the ONNX domain
  uint64_t since_version;
  FactoryMaker make;
  const OperatorFacts* facts;
  tarnel_ep_api::OutputShapeFamily shape = tarnel_ep_api::OutputShapeFamily::OwnRule;
};

// The registrations in registration order.
std::span<const CpuKernelRegistration> cpu_kernel_registrations();

// A new registry holding every registration, each with its own factory.
tarnel_ep_api::OpRegistry build_cpu_registry();

// The same, and the sorted operator descriptors of that registry.
std::pair<tarnel_ep_api::OpRegistry, std::vector<CpuOpDescriptor>> build_cpu_registry_with_descriptors();

}  // namespace tarnel_ep_cpu::kernels
