// A Relu that reads a value nothing else reads costs a pass over that value
// on every call. When the kernel writing the value can clamp as it writes,
// it writes the Relu's output instead and the Relu node is not run: a
// pairing of two kernels of one compiled group, made once at compile time;
// the group keeps both nodes.
#pragma once

#include <vector>

#include "ep_plugin/compute.h"
#include "ir/graph_view.h"

namespace tarnel_ep_plugin::ep {

// Offers each Relu of the group to the kernel of the node that writes its
// input, where that node has one output, read by the Relu alone and not by
// the host, of the Relu's own element type. A kernel that takes it (through
// Kernel::take_relu) has its output routed to where the Relu's went; the
// Relu reads nothing and is marked as run by its producer. `entries` and
// `routing` are the group's, in the view's node order.
void pair_relus(const tarnel_ir::GraphView& view, std::vector<compute::CompiledKernelEntry>& entries,
                compute::SubgraphRouting& routing);

}  // namespace tarnel_ep_plugin::ep
