// The fixed claim contract of CompressedSparseAttention ("pkg.vorq"): the CPU
// provider claims such a node only when its inputs already have the exact
// element types and shapes the kernel will be given at run time.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ep_api/registry.h"
#include "ir/dtype.h"
#include "ir/node.h"
#include "ir/shape.h"

namespace tarnel_ep_cpu {

// Nothing when the node passes, else its rejection text. `factory` is the
// operator's kernel factory: a kernel is built for the node as a trial (and
// dropped at once), and a refusal passes its display text through unchanged.
// `shapes` and `dtypes` hold one entry per input position of the node.
std::optional<std::string> csa_claim_contract(const tarnel_ep_api::KernelFactory& factory,
                                              const tarnel_ir::Node& node,
                                              std::span<const std::vector<tarnel_ir::Dim>> shapes,
                                              std::span<const tarnel_ir::DataType> dtypes);

}  // namespace tarnel_ep_cpu
