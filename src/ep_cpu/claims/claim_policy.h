// The CPU claim policy: whether the CPU provider runs one graph node. Three
// stages in order: a kernel must be registered for the operator at the opset,
// then the check the kernel table bound to the registration that serves the
// node (an operator's check reads the stored domain text where it matters),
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

}  // namespace tarnel_ep_cpu
