// Operator descriptors: for every registration of the CPU kernel table, the
// element types the operator accepts, the per-operand constraints of the few
// operators whose inputs or outputs are narrower, and the operator's
// output-shape family. The host binding turns these into its kernel
// definitions. The lists and families are the kernel table's lines; this is
// how the binding asks for them.
//
// All type and constraint lists are static data that live for the whole
// process. Op type and domain are matched exactly (byte for byte); the ONNX
// operators have the empty domain. Every function may run on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ep_api/output_shape_family.h"
#include "ep_api/registry.h"
#include "ir/dtype.h"

namespace tarnel_ep_cpu::kernels {

using tarnel_ir::DataType;

struct CpuOpDescriptor {
  std::string op_type;
  std::string domain;  // "" for the ONNX domain
  uint64_t since_version = 0;
  std::span<const DataType> supported;  // static, never empty
};

// The types admitted at one operand position.
struct DtypeConstraint {
  uint64_t position = 0;
  std::span<const DataType> types;
};

// One descriptor per key of the registry, sorted by domain, op type and since
// version (texts by unsigned bytes).
std::vector<CpuOpDescriptor> descriptors_from_registry(const tarnel_ep_api::OpRegistry& registry);

// The supported types of the pair, as its kernel-table line's facts name them
// (operator_facts.h); Float32 alone for a pair the table does not hold.
std::span<const DataType> supported_dtypes_for_op(std::string_view op_type, std::string_view domain);

// Constraints in ascending position order; empty for most operators.
std::span<const DtypeConstraint> input_dtype_constraints_for_op(std::string_view op_type, std::string_view domain);
std::span<const DtypeConstraint> output_dtype_constraints_for_op(std::string_view op_type, std::string_view domain);

// The output-shape family the pair's kernel-table line names; OwnRule for a
// pair the table does not hold.
tarnel_ep_api::OutputShapeFamily output_shape_family_for_op(std::string_view op_type, std::string_view domain);

}  // namespace tarnel_ep_cpu::kernels
