// A max pooling right after the layer that writes its input reads back a
// whole output that layer has just stored, the largest of a network's
// first layers. When that kernel can pool the rows it sums as it goes, it
// writes the pooled values instead and the MaxPool node is not run: a
// pairing of two kernels of one compiled group, made once at compile time;
// the group keeps both nodes.
#pragma once

#include <vector>

#include "ep_plugin/compute.h"
#include "ir/graph_view.h"

namespace tarnel_ep_plugin::ep {

// Offers each MaxPool of the group whose only output bound is its pooled
// values, of Float32, to the kernel of the node that writes its input
// (through Kernel::take_max_pool), where that node has one output, of
// Float32, read by the MaxPool alone and not by the host. That writer is
// found through the routing, so a Relu paired before (relu_pairing.h), whose
// output the writer now writes, stands between them in the graph alone. A
// kernel that takes it has its output routed to where the MaxPool's went;
// the MaxPool reads and writes nothing and is marked as run by its
// producer. `entries` and `routing` are the group's, in the view's node
// order.
void pair_max_pools(const tarnel_ir::GraphView& view, std::vector<compute::CompiledKernelEntry>& entries,
                    compute::SubgraphRouting& routing);

}  // namespace tarnel_ep_plugin::ep
