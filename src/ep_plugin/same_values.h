// Exporters and the host's own rewrites leave nodes that compute one value
// twice: the host turns each of a layer's q, k and v MatMul + Add into a
// Gemm between Reshapes, and each Gemm reads its own Reshape of the one
// input. Run as they are, they cost a kernel each, and the products behind
// them cannot share a loop (sibling_products.h), since they seem to read
// different values. A group therefore routes every reader of such a node's
// outputs to the first node's, and the later node is not run; the group
// keeps every node.
#pragma once

#include <vector>

#include "ep_plugin/compute.h"
#include "ep_plugin/graph_reader.h"
#include "ir/graph_view.h"

namespace tarnel_ep_plugin::ep {

// Folds each node of the group into the first node before it of the same op
// type, domain, version and attributes that reads the same values (an input
// counts as the same where both are constant int64 initializers of one
// shape and equal values), so that the later node reads and writes nothing
// and is marked as run by it and its readers read the first node's outputs.
// Left alone: nodes whose outputs the host reads (as are those of the first
// node where the later node's are read in the group), nodes with an
// attribute the reader left out, nodes a pairing already folded, and the
// operators that draw random numbers. `entries` and `routing` are the
// group's, in the view's node order.
void fold_same_values(const tarnel_ir::GraphView& view, const graph_reader::OutboundGraphReader& read,
                      std::vector<compute::CompiledKernelEntry>& entries, compute::SubgraphRouting& routing);

}  // namespace tarnel_ep_plugin::ep
