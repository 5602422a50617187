// Reading a host graph (the one GetCapability is given, or a fused subgraph at
// Compile) into the provider's own Graph, with the side tables the claim and
// compile callbacks need.
//
// What reaches the Graph: inputs and outputs, every node with op type, domain,
// since version, name, inputs, outputs and its Int, Ints, Float and String
// attributes, and per value its name, element type and static extents. Every
// unknown or symbolic extent becomes the one shared symbol SymbolId(0), so two
// unknown extents compare equal. Initializer data is not copied into the
// Graph; only small int64 initializers are kept beside it.
//
// The result lives for the one callback that read it; the host node handles
// it keeps are borrowed for that callback.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ep_plugin/error.h"
#include "host_api/ort_api.h"
#include "ir/graph.h"

namespace tarnel_ep_plugin::graph_reader {

namespace ort = zendra_ort_sys;
using tarnel_ir::DataType;

template <class T>
using ReadResult = PluginResult<T>;

// One host value info as the reader sees it.
struct ValueDescription {
  std::string name;  // invalid UTF-8 replaced, empty for a null name
  DataType dtype = DataType::Undefined;
  tarnel_ir::Shape shape;
};

using Int64Initializers = std::unordered_map<std::string, std::vector<int64_t>>;

struct OutboundGraphReader {
  tarnel_ir::Graph graph;
  // One per host node turned into a Node, in the host's order.
  std::vector<tarnel_ir::NodeId> node_ids;
  // Every host node handle as the host listed them (null entries included).
  std::vector<const ort::OrtNode*> ort_nodes;
  // int64 initializers of rank 0 or 1 with 1 to 64 elements, by name.
  Int64Initializers int64_initializers;
  // Names of the initializers the host marks constant.
  std::unordered_set<std::string> constant_initializers;
  // The placeholder values made for unnamed node outputs.
  std::unordered_set<tarnel_ir::ValueId> absent_outputs;
  // Nodes with an attribute the Graph does not hold (of a kind it leaves
  // out, or whose read failed): their attributes in the Graph do not tell
  // them apart from another node's.
  std::unordered_set<tarnel_ir::NodeId> partly_read_attributes;

  // Reads through the host table stored at start-up. The caller puts its
  // context in front of the error.
  static ReadResult<OutboundGraphReader> from_ort_graph(const ort::OrtGraph* graph);
};

// A null status is success; otherwise the host's message (the status is
// released).
ReadResult<void> check(ort::OrtStatus* status);

ReadResult<ValueDescription> read_value_info(const ort::OrtApi& api, const ort::OrtValueInfo* value_info);
// The attributes of the kinds the Graph holds; `all_read`, when given, tells
// whether every attribute of the node was among them and read.
ReadResult<tarnel_ir::AttributeMap> read_node_attributes(const ort::OrtApi& api, const ort::OrtNode* node,
                                                         bool* all_read = nullptr);
ReadResult<Int64Initializers> read_initializers_int64(const ort::OrtApi& api, const ort::OrtGraph* graph);
ReadResult<std::unordered_set<std::string>> read_constant_initializer_names(const ort::OrtApi& api,
                                                                            const ort::OrtGraph* graph);

}  // namespace tarnel_ep_plugin::graph_reader
