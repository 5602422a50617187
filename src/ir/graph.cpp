// Building, lookups and editing of a Graph.
#include "ir/graph.h"

#include <algorithm>

#include "ir/fault.h"

namespace tarnel_ir {

namespace {
// Shared by the const and mutable lookups below, so both report a dead id alike.
constexpr const char* kNodeNotLive = "node id not live in graph";
constexpr const char* kValueNotLive = "value id not live in graph";
}  // namespace

// --- Building ------------------------------------------------------------

ValueId Graph::create_value(DataType dtype, Shape shape) {
  // The callback receives the id before the value is stored, which lets the value carry its own
  // id.
  return values.insert_with([&](ValueId id) {
    Value v;
    v.id = id;
    v.dtype = dtype;
    v.shape = std::move(shape);
    return v;
  });
}

ValueId Graph::create_named_value(std::string_view name, DataType dtype, Shape shape) {
  ValueId id = create_value(dtype, std::move(shape));
  values.get_mut(id)->name = std::string(name);
  return id;
}

NodeId Graph::insert_node(Node node) {
  NodeId id = nodes.insert(std::move(node));
  // Edges are recorded under the node's id, which exists only after the insertion.
  connect_edges(id);
  return id;
}

void Graph::add_input(ValueId v) {
  // A dead id faults here, before the list is changed.
  value_mut(v).is_graph_input = true;
  inputs.push_back(v);
}

void Graph::add_output(ValueId v) {
  value_mut(v).is_graph_output = true;
  outputs.push_back(v);
}

void Graph::set_outputs(std::vector<ValueId> new_outputs) {
  // Old flags are cleared before new ones are set, so a value in both lists ends up flagged. Old
  // outputs that are no longer live are skipped, while a dead new output faults.
  for (ValueId v : outputs)
    if (Value* val = values.get_mut(v)) val->is_graph_output = false;
  for (ValueId v : new_outputs) value_mut(v).is_graph_output = true;
  outputs = std::move(new_outputs);
}

void Graph::set_initializer(ValueId v, WeightRef payload) { initializers.insert_or_assign(v, std::move(payload)); }

// --- Lookups -------------------------------------------------------------

const Node& Graph::node(NodeId id) const {
  const Node* n = nodes.get(id);
  if (!n) fault(kNodeNotLive);
  return *n;
}

Node& Graph::node_mut(NodeId id) {
  Node* n = nodes.get_mut(id);
  if (!n) fault(kNodeNotLive);
  return *n;
}

const Value& Graph::value(ValueId id) const {
  const Value* v = values.get(id);
  if (!v) fault(kValueNotLive);
  return *v;
}

Value& Graph::value_mut(ValueId id) {
  Value* v = values.get_mut(id);
  if (!v) fault(kValueNotLive);
  return *v;
}

std::vector<NodeId> Graph::consumers(ValueId v) const { return value(v).consumers.nodes(); }

bool Graph::has_uses(ValueId v) const { return !value(v).consumers.empty(); }

std::vector<NodeId> Graph::successors(NodeId n) const {
  std::vector<NodeId> out;
  for (ValueId v : node(n).outputs) {
    const Value* val = values.get(v);
    if (!val) continue;
    for (NodeId c : val->consumers.nodes()) out.push_back(c);
  }
  // A node reading several outputs of n, or one output in several slots, is listed once, in id
  // order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<uint64_t> Graph::effective_opset(const Node& n) const {
  // The node's own version wins only within 1 to 1000; 0 or 1001 falls through to the import for
  // its domain.
  if (n.opset_version && *n.opset_version >= 1 && *n.opset_version <= 1000) return *n.opset_version;
  if (opset_imports.empty()) return std::nullopt;
  auto it = opset_imports.find(std::string_view(n.domain));
  if (it == opset_imports.end()) return std::nullopt;
  return it->second;
}

// --- Editing -------------------------------------------------------------

void Graph::connect_edges(NodeId n) {
  const Node& nd = node(n);
  for (size_t i = 0; i < nd.inputs.size(); ++i) {
    // An absent input still occupies its slot: inputs {a, none, b} record uses at slots 0 and 2.
    if (!nd.inputs[i]) continue;
    if (Value* v = values.get_mut(*nd.inputs[i])) v->consumers.insert(n, static_cast<uint32_t>(i));
  }
  for (ValueId out : nd.outputs)
    if (Value* v = values.get_mut(out)) v->producer = n;
}

void Graph::disconnect_edges(NodeId n) {
  // Clearing a slot leaves the input list at its length, so the count taken here stays right.
  const size_t count = node(n).inputs.size();
  for (size_t i = 0; i < count; ++i) replace_input(n, i, std::nullopt);
  for (ValueId out : node(n).outputs) {
    Value* v = values.get_mut(out);
    // A producer link that already names another node is left alone.
    if (v && v->producer == n) v->producer.reset();
  }
}

std::optional<ValueId> Graph::replace_input(NodeId n, size_t slot, std::optional<ValueId> value_id) {
  Node* nd = nodes.get_mut(n);
  if (!nd) fault("replace_input: node id not live");
  if (slot >= nd->inputs.size()) fault("replace_input: input index out of bounds");
  if (value_id && !values.contains(*value_id)) fault("replace_input: value id not live");

  const std::optional<ValueId> old = nd->inputs[slot];
  // Returning early leaves the use record of an unchanged slot untouched.
  if (old == value_id) return old;
  const auto s = static_cast<uint32_t>(slot);
  // Only this slot's use is erased; the same node may still read the value through another slot.
  if (old) value_mut(*old).consumers.erase(n, s);
  nd->inputs[slot] = value_id;
  if (value_id) values.get_mut(*value_id)->consumers.insert(n, s);
  return old;
}

void Graph::replace_all_uses(ValueId old_value, ValueId new_value) {
  if (old_value == new_value) return;
  const Value* ov = values.get(old_value);
  if (!ov) return;
  for (const Use& u : ov->consumers.uses())
    if (nodes.contains(u.node)) replace_input(u.node, u.slot, new_value);
  if (values.get(old_value)->is_graph_output) {
    // Works on a copy because set_outputs needs the current list intact to clear the old flags.
    // Replacing a by c in {a, b} passes {c, b}, and a loses its flag.
    std::vector<ValueId> replaced = outputs;
    std::replace(replaced.begin(), replaced.end(), old_value, new_value);
    set_outputs(std::move(replaced));
  }
}

NodeId Graph::replace_node(NodeId id, Node replacement) {
  if (!nodes.contains(id)) fault("replace_node: old id not live");
  // Must run before the overwrite, while the old inputs and outputs still tell which links to
  // undo. The id is kept, so references to the node stay valid.
  disconnect_edges(id);
  replacement.id = id;
  node_mut(id) = std::move(replacement);
  connect_edges(id);
  return id;
}

void Graph::remove_node(NodeId id) {
  if (!nodes.contains(id)) return;
  disconnect_edges(id);
  // Copied because the node, and its output list with it, is gone after the removal. Links are
  // undone first, since disconnect_edges needs a live node.
  const std::vector<ValueId> outs = node(id).outputs;
  nodes.remove(id);
  for (ValueId v : outs) gc_value_if_orphan(v);
}

void Graph::gc_value_if_orphan(ValueId v) {
  const Value* val = values.get(v);
  // A value stays while something produces or reads it, or while it is a graph input, graph output
  // or initializer. An id already removed returns here too, so a repeated output does no harm.
  if (!val || val->producer || !val->consumers.empty() || val->is_graph_input || val->is_graph_output ||
      initializers.contains(v))
    return;
  values.remove(v);
  // Both sets drop the id as well, so neither keeps naming a removed value.
  value_set_a.erase(v);
  value_set_b.erase(v);
}

}  // namespace tarnel_ir
