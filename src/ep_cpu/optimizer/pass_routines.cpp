/*
 * Small helpers for the graph passes: some read attributes and initializers, others add or drop
 * initializers or adjust a node. The readers report failure through an empty optional, so a pass
 * can skip a candidate before it changes the graph. Releasing an initializer belongs at the end of
 * a rewrite, once the old readers are gone.
 */
#include "ep_cpu/optimizer/pass_routines.h"

#include <algorithm>
#include <limits>

#include "ir/try_alloc.h"

namespace tarnel_ep_cpu::optimizer {

std::optional<int64_t> positive_attr(const Node& node, std::string_view name) {
  const tarnel_ir::Attribute* a = node.attr(name);
  if (a == nullptr || a->as_int() == nullptr || *a->as_int() <= 0) return std::nullopt;
  return *a->as_int();
}

std::optional<int64_t> optional_nonnegative_attr(const Node& node, std::string_view name, int64_t fallback) {
  const tarnel_ir::Attribute* a = node.attr(name);
  if (a == nullptr) return fallback;
  if (a->as_int() == nullptr || *a->as_int() < 0) return std::nullopt;
  return *a->as_int();
}

bool in_list(std::span<const ValueId> list, ValueId v) { return std::find(list.begin(), list.end(), v) != list.end(); }

void remove_orphan_initializer(Graph& graph, ValueId value) {
  if (graph.has_uses(value)) return;
  if (in_list(graph.inputs, value) || in_list(graph.outputs, value)) return;
  graph.initializers.erase(value);
}

std::optional<std::vector<uint8_t>> concatenate_initializer_bytes(std::vector<uint8_t> first,
                                                                  std::vector<uint8_t> second) {
  // Reuses the spare capacity of first when it suffices. With size 8, capacity 10 and 4 bytes to
  // add, the spare 2 is too little, so a buffer of 12 is reserved.
  if (first.capacity() - first.size() < second.size()) {
    // Compared by subtraction because the sum of the two sizes could wrap.
    if (second.size() > first.max_size() - first.size()) return std::nullopt;
    auto grown = tarnel_ir::try_alloc([&] {
      std::vector<uint8_t> g;
      g.reserve(first.size() + second.size());
      g.assign(first.begin(), first.end());
      return g;
    });
    if (!grown) return std::nullopt;
    first = std::move(*grown);
  }
  // The capacity is sufficient on both paths, so this insert does not reallocate and cannot fail
  // for lack of memory.
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

bool onnx_op(const Node& node, std::string_view op_type, bool dotted) {
  return node.op_type == op_type && (node.domain.empty() || (dotted && node.domain == "ai.onnx"));
}

ValueId add_initializer_value(Graph& graph, std::string name, tarnel_ir::DataType dtype, std::vector<uint64_t> dims,
                              std::vector<uint8_t> bytes) {
  tarnel_ir::Shape shape;
  tarnel_ir::TensorData t;
  t.data_type = dtype;
  for (uint64_t d : dims) {
    shape.push_back(tarnel_ir::Dim::Static(d));
    t.dims.push_back(static_cast<int64_t>(d));
  }
  t.raw_data = std::move(bytes);
  const ValueId v = graph.create_value(dtype, std::move(shape));
  graph.value_mut(v).name = std::move(name);
  graph.set_initializer(v, std::move(t));
  return v;
}

void pin_split_sizes_input(const Graph& graph, Node& split) {
  // An opset that cannot be determined is treated like an old one, so the node gets its own
  // version then too.
  auto opset = graph.effective_opset(split);
  if (!opset || *opset < 13) split.opset_version = 18;
}

std::optional<std::span<const uint8_t>> initializer_bytes(const Graph& graph, const PassContext& ctx, ValueId v) {
  auto it = graph.initializers.find(v);
  if (it == graph.initializers.end()) return std::nullopt;
  return ctx.initializer_bytes(it->second);
}

}  // namespace tarnel_ep_cpu::optimizer
