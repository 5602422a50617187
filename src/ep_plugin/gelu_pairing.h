// The erf form of GELU as exporters write it, Div(x, c), Erf, Add of a,
// Mul by x, Mul by h, is five passes over the widest activations of a
// transformer layer. When the Div's kernel can write the whole form, it
// does, and the four nodes after it are not run: a pairing made once at
// compile time; the group keeps all five nodes.
#pragma once

#include <vector>

#include "ep_plugin/compute.h"
#include "ep_plugin/graph_reader.h"
#include "ir/graph_view.h"

namespace tarnel_ep_plugin::ep {

// Offers each such chain of the group to the Div's kernel (through
// Kernel::take_erf_gelu) where c, a and h are constant initializers of one
// element, a and h of a rank no higher than c's or x's (so every node's
// output has the Div's shape), every value is Float32, and each value between the Div and
// the last Mul is read by the next node alone and not by the host. A kernel
// that takes it reads a and h after its own inputs and writes where the last
// Mul wrote; the other four read nothing and are marked as run by it.
// `entries` and `routing` are the group's, in the view's node order.
void pair_erf_gelus(const tarnel_ir::GraphView& view, const graph_reader::OutboundGraphReader& read,
                    std::vector<compute::CompiledKernelEntry>& entries, compute::SubgraphRouting& routing);

}  // namespace tarnel_ep_plugin::ep
