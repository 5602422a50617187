// Small graphs for pass tests: named inputs, inline constants, nodes with
// attributes, outputs; shapes given as static extents unless a test needs a
// symbol.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ir/graph.h"

namespace tarnel_test {

using tarnel_ir::Attribute;
using tarnel_ir::DataType;
using tarnel_ir::Dim;
using tarnel_ir::Graph;
using tarnel_ir::Node;
using tarnel_ir::NodeId;
using tarnel_ir::Shape;
using tarnel_ir::ValueId;

// An empty list gives a shape with no dims, which is how the scalar constants are declared.
inline Shape dims_of(const std::vector<uint64_t>& d) {
  Shape s;
  for (uint64_t e : d) s.push_back(Dim::Static(e));
  return s;
}

template <class T>
std::vector<uint8_t> le_bytes(const std::vector<T>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  // The data pointer of an empty vector may be null, and memcpy must not be given a null pointer
  // even for zero bytes. The copy keeps the host's byte order, so the result is little-endian on a
  // little-endian host.
  if (!b.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

struct GraphBuilder {
  Graph g;

  GraphBuilder() { g.opset_imports.emplace("", 21); }

  ValueId input_shaped(const std::string& name, Shape shape, DataType dt = DataType::Float32) {
    ValueId v = g.create_named_value(name, dt, std::move(shape));
    g.add_input(v);
    return v;
  }
  ValueId input(const std::string& name, const std::vector<uint64_t>& d, DataType dt = DataType::Float32) {
    return input_shaped(name, dims_of(d), dt);
  }
  // The value has no producer yet. It becomes usable once node() lists it as an output or it is
  // given an initializer; left bare and made a graph output, it yields the invalid graph that the
  // postcondition test wants.
  ValueId value(const std::vector<uint64_t>& d, DataType dt = DataType::Float32) {
    return g.create_value(dt, dims_of(d));
  }
  ValueId shaped(Shape s, DataType dt = DataType::Float32) { return g.create_value(dt, std::move(s)); }
  // The extents go into both the value's shape and the tensor's dims, so the two agree. The byte
  // count is not checked against them: the caller must pass the product of the extents times the
  // element size, for example 3 * 4 * 4 = 48 bytes for a 3x4 Float32 constant.
  ValueId constant(DataType dt, const std::vector<uint64_t>& d, std::vector<uint8_t> bytes) {
    ValueId v = value(d, dt);
    tarnel_ir::TensorData t;
    t.data_type = dt;
    for (uint64_t e : d) t.dims.push_back(static_cast<int64_t>(e));
    t.raw_data = std::move(bytes);
    g.set_initializer(v, std::move(t));
    return v;
  }
  ValueId f32(const std::vector<uint64_t>& d, const std::vector<float>& values) {
    return constant(DataType::Float32, d, le_bytes(values));
  }
  ValueId scalar(float f) { return f32({}, {f}); }
  ValueId i64(const std::vector<uint64_t>& d, const std::vector<int64_t>& values) {
    return constant(DataType::Int64, d, le_bytes(values));
  }
  // Output values must exist before the call, since the node refers to them by id. Inputs are
  // optional per position, so a slot can be left empty without shifting those after it.
  NodeId node(const std::string& op, std::vector<std::optional<ValueId>> inputs, std::vector<ValueId> outputs,
              std::vector<std::pair<std::string, Attribute>> attrs = {}, const std::string& domain = "") {
    Node n(op, std::move(inputs), std::move(outputs));
    n.domain = domain;
    // If an attribute name is repeated, the last one wins.
    for (auto& [k, a] : attrs) n.attributes.insert_or_assign(k, std::move(a));
    return g.insert_node(std::move(n));
  }
  // One node with one fresh output of the given shape; answers the output.
  ValueId op(const std::string& op_type, std::vector<std::optional<ValueId>> inputs, Shape out_shape,
             std::vector<std::pair<std::string, Attribute>> attrs = {}, const std::string& domain = "",
             DataType dt = DataType::Float32) {
    // The shape and type are taken as declared and not inferred from the operator, so a test can
    // state a shape that its inputs would not produce.
    ValueId out = shaped(std::move(out_shape), dt);
    node(op_type, std::move(inputs), {out}, std::move(attrs), domain);
    return out;
  }
  void output(ValueId v) { g.add_output(v); }
};

// Op types of the live nodes, ascending id.
inline std::vector<std::string> op_types(const Graph& g) {
  std::vector<std::string> ops;
  for (auto e : g.nodes) ops.push_back(e.item.op_type);
  return ops;
}

}  // namespace tarnel_test
