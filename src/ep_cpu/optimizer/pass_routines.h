// Routines the CPU graph passes share: attribute readers that answer none
// rather than a default for a malformed value, the release of initializers
// nothing reads any more, and byte concatenation for fused weights.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ir/graph.h"
#include "ir/node.h"
#include "ir/try.h"
#include "optimizer/pass.h"

namespace tarnel_ep_cpu::optimizer {

using tarnel_ir::Graph;
using tarnel_ir::Node;
using tarnel_ir::NodeId;
using tarnel_ir::ValueId;
using tarnel_optimizer::OptimizationPass;
using tarnel_optimizer::PassContext;
using tarnel_optimizer::PassResult;

// An Int attribute above 0; none otherwise.
std::optional<int64_t> positive_attr(const Node& node, std::string_view name);
// The default when absent; the value of an Int attribute >= 0; none for any
// other kind or a negative value.
std::optional<int64_t> optional_nonnegative_attr(const Node& node, std::string_view name, int64_t fallback);
// Drops the initializer payload of a value nothing reads and that is neither
// a graph input nor output; the value itself stays.
void remove_orphan_initializer(Graph& graph, ValueId value);
// `first` followed by `second`; none when the length overflows or storage
// cannot be had.
std::optional<std::vector<uint8_t>> concatenate_initializer_bytes(std::vector<uint8_t> first,
                                                                  std::vector<uint8_t> second);

bool in_list(std::span<const ValueId> list, ValueId v);
// The node's domain is empty, or "ai.onnx" too when `dotted` is allowed.
bool onnx_op(const Node& node, std::string_view op_type, bool dotted);
// An inline Float32 (or other) initializer of a new value, named; the tensor
// gets the value's dims, type and bytes only.
ValueId add_initializer_value(Graph& graph, std::string name, tarnel_ir::DataType dtype,
                              std::vector<uint64_t> dims, std::vector<uint8_t> bytes);
// Split reads its sizes from an input only from opset 13 on; a Split built
// into a graph that imports an older ONNX opset carries its own version 18,
// or it would ignore the sizes and cut equal parts.
void pin_split_sizes_input(const Graph& graph, Node& split);
// The constant bytes of a value's initializer, through the context.
std::optional<std::span<const uint8_t>> initializer_bytes(const Graph& graph, const PassContext& ctx, ValueId v);

}  // namespace tarnel_ep_cpu::optimizer
