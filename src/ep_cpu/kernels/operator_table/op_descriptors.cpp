/*
 * Answers questions about an operator's element types by looking its op type and domain up in the
 * kernel table's facts, and turns a registry's keys into sorted descriptors. The spans handed out
 * view static lists, so callers neither own nor free them.
 */
#include "ep_cpu/kernels/operator_table/op_descriptors.h"

#include <algorithm>
#include <tuple>

#include "ep_cpu/kernels/operator_table/operator_facts.h"

namespace tarnel_ep_cpu::kernels {

std::span<const DataType> supported_dtypes_for_op(std::string_view op_type, std::string_view domain) {
  const OperatorFacts* f = operator_facts(op_type, domain);
  // The fallback holds one type, so the span stays non-empty as CpuOpDescriptor::supported
  // requires.
  return f ? f->supported : std::span<const DataType>(facts::kFloat32Type);
}

std::span<const DtypeConstraint> input_dtype_constraints_for_op(std::string_view op_type, std::string_view domain) {
  const OperatorFacts* f = operator_facts(op_type, domain);
  // An empty span means either an unknown pair or an operator without narrower inputs; callers
  // cannot tell which.
  return f ? f->inputs : std::span<const DtypeConstraint>();
}

std::span<const DtypeConstraint> output_dtype_constraints_for_op(std::string_view op_type, std::string_view domain) {
  const OperatorFacts* f = operator_facts(op_type, domain);
  return f ? f->outputs : std::span<const DtypeConstraint>();
}

std::vector<CpuOpDescriptor> descriptors_from_registry(const tarnel_ep_api::OpRegistry& registry) {
  std::vector<CpuOpDescriptor> out;
  for (const tarnel_ep_api::OpKey* key : registry.keys()) {
    out.push_back(CpuOpDescriptor{key->op_type, key->domain, key->since_version,
                                  supported_dtypes_for_op(key->op_type, key->domain)});
  }
  // std::string compares as unsigned bytes, a prefix first.
  std::sort(out.begin(), out.end(), [](const CpuOpDescriptor& a, const CpuOpDescriptor& b) {
    // Versions compare as numbers, so 9 sorts before 13.
    return std::tie(a.domain, a.op_type, a.since_version) < std::tie(b.domain, b.op_type, b.since_version);
  });
  return out;
}

}  // namespace tarnel_ep_cpu::kernels
