// The CPU claim policy: whether the CPU provider runs one graph node. Three
// stages in order: a kernel must be registered for the operator at the opset,
// then at most one operator check chosen by operator type and stored domain,
// then the acceptance record. Refusals carry a reason text and are never
// errors. The policy keeps nothing and only reads the registry, so calls may
// run concurrently.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ep_api/claim.h"
#include "ep_api/registry.h"
#include "ir/dtype.h"
#include "ir/node.h"
#include "ir/shape.h"

namespace tarnel_ep_cpu {

// `shapes` and `dtypes` hold one entry per input position of the node (absent
// inputs: empty dims and Undefined).
tarnel_ep_api::ClaimDecision cpu_claim_decision(const tarnel_ep_api::OpRegistry& registry,
                                                const tarnel_ir::Node& node, uint64_t opset,
                                                std::span<const std::vector<tarnel_ir::Dim>> shapes,
                                                std::span<const tarnel_ir::DataType> dtypes);

// Operators whose check belongs to a kernel family that is not built yet. The
// family wires its check in when it registers its kernel; until then the
// registry test refuses these operators.
struct PendingClaimCheck {
  std::string_view op_type;
  std::string_view domain;
};
std::vector<PendingClaimCheck> pending_claim_checks();

}  // namespace tarnel_ep_cpu
