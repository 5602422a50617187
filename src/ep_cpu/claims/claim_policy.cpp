/*
 * Answers for one node with either a refusal text or an accepted claim, stopping at the first
 * objection. The registry is asked first whether a kernel exists at the opset, then whether the
 * check bound to that registration declines the node with these shapes and types. Only a node that
 * passes both gets a claim record, sized from its outputs and inputs.
 */
#include "ep_cpu/claims/claim_policy.h"

#include <optional>
#include <string>

#include "ep_api/kernel.h"
#include "ir/text.h"

namespace tarnel_ep_cpu {

namespace {

using tarnel_ep_api::ClaimDecision;
using tarnel_ir::cat;
using tarnel_ir::DataType;
using tarnel_ir::Dim;

std::optional<std::string> registry_test(const tarnel_ep_api::OpRegistry& registry, const tarnel_ir::Node& node,
                                         uint64_t opset) {
  if (registry.supports(node.op_type, node.domain, opset)) return std::nullopt;
  // The empty domain is spelled out for the message only; the registry lookups use the stored
  // text.
  const std::string_view domain = node.domain.empty() ? std::string_view("ai.onnx") : std::string_view(node.domain);
  // If the operator is registered at some other version, the text says so: a node at opset 11
  // whose earliest registration is 13 reads "at opset 11" and "since opset 13".
  if (auto since = registry.earliest_since_version(node.op_type, node.domain)) {
    return cat("no handler for ", domain, "::", node.op_type, " at opset ", opset, " \u2014 this EP registers ",
               node.op_type, " since opset ", *since, " (or: add a claim+handler)");
  }
  return cat("no handler for ", domain, "::", node.op_type, " at opset ", opset, " \u2014 add a claim+handler");
}

}  // namespace

ClaimDecision cpu_claim_decision(const tarnel_ep_api::OpRegistry& registry, const tarnel_ir::Node& node, uint64_t opset,
                                 std::span<const std::vector<Dim>> shapes, std::span<const DataType> dtypes) {
  if (auto why = registry_test(registry, node, opset)) return ClaimDecision::unsupported(std::move(*why));
  // The operator check is the one the kernel table bound to the registration
  // that serves the node (kernels/operator_table/operator_facts.h).
  if (auto why = registry.decline(tarnel_ep_api::ClaimQuery{node, opset, shapes, dtypes})) {
    return ClaimDecision::unsupported(std::move(*why));
  }
  tarnel_ep_api::NodeClaim claim;
  claim.output_layouts.resize(node.outputs.size());
  claim.structural_input_bytes = tarnel_ep_api::structural_input_bytes(shapes, dtypes);
  return ClaimDecision::supported(std::move(claim));
}

}  // namespace tarnel_ep_cpu
