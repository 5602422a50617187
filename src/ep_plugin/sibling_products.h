// Products that read one input (a layer's q, k and v projections, or gate
// and up) each start a parallel loop of their own, and for a single decode
// row that start costs about as much as the product itself. When the kernel
// of the first can write the others' outputs too, it does so in one loop,
// and the others are not run: a pairing of kernels of one compiled group,
// made once at compile time; the group keeps every node.
#pragma once

#include <vector>

#include "ep_plugin/compute.h"
#include "ir/graph_view.h"

namespace tarnel_ep_plugin::ep {

// Offers each node of the group, in order, to the kernel of the first node
// before it that reads the same input 0 and has not been taken itself,
// where neither node has an unbound output or a workspace, their outputs
// are sized by shape rules, and the later node's other inputs exist when
// the first runs (graph inputs, or values written before it). A kernel that
// takes it (through Kernel::take_sibling) reads the later node's inputs but
// the first after its own and writes its outputs after its own; the later
// node reads and writes nothing and is marked as run by its producer.
// `entries` and `routing` are the group's, in the view's node order.
void take_siblings(const tarnel_ir::GraphView& view, std::vector<compute::CompiledKernelEntry>& entries,
                   compute::SubgraphRouting& routing);

}  // namespace tarnel_ep_plugin::ep
