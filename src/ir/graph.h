// The graph: nodes and values in slot arenas, linked both ways (a node lists
// its input and output values; a value records its producer and its uses).
// Editing operations keep the links consistent; validate() reports every
// broken link at once. Passing an id that is not live to an operation that
// needs a live one is a caller error and faults.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ir/arena.h"
#include "ir/box.h"
#include "ir/error.h"
#include "ir/ids.h"
#include "ir/node.h"
#include "ir/shape.h"
#include "ir/tensor.h"
#include "ir/value.h"

namespace tarnel_ir {

// A subgraph is owned by a node, under the name of the attribute holding it.
struct SubgraphKey {
  NodeId node;
  std::string attribute;
  bool operator==(const SubgraphKey&) const = default;
};
struct SubgraphKeyHash {
  size_t operator()(const SubgraphKey& k) const noexcept {
    return std::hash<std::string>{}(k.attribute) * 31 + std::hash<uint32_t>{}(k.node.value);
  }
};

struct FunctionKey {
  std::string domain;
  std::string name;
  bool operator==(const FunctionKey&) const = default;
};
struct FunctionKeyHash {
  size_t operator()(const FunctionKey& k) const noexcept {
    return std::hash<std::string>{}(k.domain) * 31 + std::hash<std::string>{}(k.name);
  }
};

// A model-local function. Nothing in the system fills these; graphs carry and
// copy them.
struct ModelFunction {
  std::string domain;
  std::string name;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<std::string> attributes;
  uint8_t flags = 0;
  Box<Graph> body;
};

class Graph {
 public:
  Arena<NodeId, Node> nodes;
  Arena<ValueId, Value> values;
  std::vector<ValueId> inputs;   // graph inputs in order
  std::vector<ValueId> outputs;  // graph outputs in order
  // Constant payloads; a key need not name a live value.
  std::unordered_map<ValueId, WeightRef> initializers;
  std::unordered_map<SymbolId, SymbolConstraints> symbol_constraints;
  // Domain -> version; "" is the default domain, "ai.onnx" is a different key.
  std::unordered_map<std::string, uint64_t, StringHash, std::equal_to<>> opset_imports;
  std::unordered_map<SubgraphKey, Box<Graph>, SubgraphKeyHash> subgraphs;
  std::unordered_map<FunctionKey, ModelFunction, FunctionKeyHash> functions;
  std::unordered_map<std::string, SymbolId, StringHash, std::equal_to<>> symbols;
  // Collecting a value removes its id from both sets.
  std::unordered_set<ValueId> value_set_a;
  std::unordered_set<ValueId> value_set_b;

  // --- Building ---------------------------------------------------------

  // A new value with the default layout, no name, producer or uses.
  ValueId create_value(DataType dtype, Shape shape);
  ValueId create_named_value(std::string_view name, DataType dtype, Shape shape);
  // Stores the node under the next id (most recently freed first), writes the
  // id into it and links it to its live inputs and outputs. Entries naming
  // values that are not live are kept but get no links.
  NodeId insert_node(Node node);
  void add_input(ValueId v);
  void add_output(ValueId v);
  // Replaces the output list, moving the graph-output flags along.
  void set_outputs(std::vector<ValueId> outputs);
  void set_initializer(ValueId v, WeightRef payload);

  // --- Lookups ----------------------------------------------------------

  const Node& node(NodeId id) const;
  const Node* try_node(NodeId id) const { return nodes.get(id); }
  const Value& value(ValueId id) const;
  Value& value_mut(ValueId id);
  const Value* try_value(ValueId id) const { return values.get(id); }
  size_t node_count() const { return nodes.size(); }
  size_t value_count() const { return values.size(); }

  // The distinct nodes using v, ascending.
  std::vector<NodeId> consumers(ValueId v) const;
  bool has_uses(ValueId v) const;
  // The distinct nodes using any live output of n, ascending (whether or not
  // those nodes are live).
  std::vector<NodeId> successors(NodeId n) const;
  // The node's own version when it lies in 1..1000, else the graph's import
  // for the node's domain (exact text), else none.
  std::optional<uint64_t> effective_opset(const Node& node) const;

  // --- Editing ----------------------------------------------------------

  // Puts `value` into input slot `slot` of node n and returns what was there.
  std::optional<ValueId> replace_input(NodeId n, size_t slot, std::optional<ValueId> value);
  // Every live use of old_value reads new_value instead, and new_value takes
  // old_value's place in the output list. old_value itself stays.
  void replace_all_uses(ValueId old_value, ValueId new_value);
  // Swaps the node in slot id for `node`, relinking edges; returns id.
  NodeId replace_node(NodeId id, Node node);
  // Unlinks and frees the node, then collects its orphaned outputs. A dead id
  // is ignored.
  void remove_node(NodeId id);
  // Frees v when nothing refers to it (no producer, no use, no graph flag,
  // no initializer).
  void gc_value_if_orphan(ValueId v);
  void connect_edges(NodeId n);
  void disconnect_edges(NodeId n);

  // --- Order and check --------------------------------------------------

  // All live nodes in dependency order; among the ready nodes the smallest id
  // always comes next, so equal graphs get equal orders.
  std::expected<std::vector<NodeId>, GraphError> topological_order() const;
  // Every broken link, in a fixed order, subgraphs after the graph's own.
  std::expected<void, std::vector<GraphError>> validate() const;

 private:
  Node& node_mut(NodeId id);
  void validate_into(std::vector<GraphError>& findings) const;
};

}  // namespace tarnel_ir
