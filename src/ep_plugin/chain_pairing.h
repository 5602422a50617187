// Chains of elementwise nodes that exporters write around a transformer's
// activations, each node a pass over them, run by one kernel instead: the
// erf form of GELU, Div(x, c), Erf, Add of a, Mul by x, Mul by h, whose Div
// writes the whole form; and the scaled, masked attention scores,
// Softmax(Add(Div(s, c), mask)), whose Softmax reads s; and the Add of a
// residual connection, written by the node before it. Pairings made once at
// compile time; the group keeps every node, the taken ones not run.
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

// Offers each Float32 Add of two operands of equal extents the graph knows
// to the kernel of the node that writes one of them (through
// Kernel::take_residual), where that value is Float32 and read by the Add
// alone and not by the host, and the other operand is written before that
// node runs. A kernel that takes it reads the other operand
// after its own inputs and writes where the Add wrote; the Add reads nothing
// and is marked as run by it. Runs before the Relus are paired: an Add that
// took a Relu writes the Relu's output, which the kernel would not clamp.
void pair_residual_adds(const tarnel_ir::GraphView& view, const graph_reader::OutboundGraphReader& read,
                        std::vector<compute::CompiledKernelEntry>& entries, compute::SubgraphRouting& routing);

// Offers each Float32 Softmax whose input is Add(Div(s, c), mask) to its
// kernel (through Kernel::take_divided_masked_input) where c is a constant
// initializer of one element, s and the mask have extents the graph knows
// and the mask broadcasts to s's (so the Add's output is shaped like s), and
// the Div's and the Add's values are read by the next node alone and not by
// the host. A kernel that takes it reads s, c and the mask in place of its
// input; the Div and the Add read nothing and are marked as run by it.
void pair_divided_masked_softmaxes(const tarnel_ir::GraphView& view, const graph_reader::OutboundGraphReader& read,
                                   std::vector<compute::CompiledKernelEntry>& entries,
                                   compute::SubgraphRouting& routing);

}  // namespace tarnel_ep_plugin::ep
