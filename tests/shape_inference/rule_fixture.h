// A small fixture for the shape-rule tables: build a node and its input
// records, run one rule, and render the outcome as one line of text.
//
// Rendering: each output is "<dtype>[d0, d1, ...]" or "-" when unset, joined by
// " | "; a fresh symbol reads "?", an opaque extent "!", a graph symbol "s<id>";
// known values follow as " ={a, b}" (vector) or " =a" (scalar). A failed rule
// renders as its error text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "ir/node.h"
#include "shape_inference/context.h"
#include "shape_inference/registry.h"

namespace tarnel_shape_inference::test {

using tarnel_ir::Attribute;
using tarnel_ir::DataType;

// A graph-named symbol (id below the host's minted range).
struct Sym {
  uint32_t id;
};

// One dimension in a test table: an integer, a Sym, or any expression.
struct D {
  DimExpr e;
  D(int v) : e(DimExpr::constant(v)) {}                       // NOLINT
  D(int64_t v) : e(DimExpr::constant(v)) {}                   // NOLINT
  D(Sym s) : e(DimExpr::symbol(SymbolId(s.id))) {}            // NOLINT
  D(DimExpr x) : e(std::move(x)) {}                           // NOLINT
};

inline std::vector<DimExpr> dims(std::initializer_list<D> ds) {
  std::vector<DimExpr> out;
  for (const D& d : ds) out.push_back(d.e);
  return out;
}

inline NodeIo unknown() { return {}; }

inline NodeIo typed(DataType dt, std::initializer_list<D> shape) {
  NodeIo io;
  io.type_info = TypeInfo{dims(shape), dt};
  return io;
}
inline NodeIo f32(std::initializer_list<D> shape) { return typed(DataType::Float32, shape); }

// An Int64 vector input with known values (typed [n]).
inline NodeIo values(std::initializer_list<D> vals) {
  NodeIo io;
  auto v = dims(vals);
  io.type_info = TypeInfo{{DimExpr::constant(static_cast<int64_t>(v.size()))}, DataType::Int64};
  io.shape_data = ShapeData::vector(DataType::Int64, std::move(v));
  return io;
}
// Known values without a type.
inline NodeIo untyped_values(std::initializer_list<D> vals) {
  NodeIo io;
  io.shape_data = ShapeData::vector(DataType::Int64, dims(vals));
  return io;
}
// An Int64 scalar input with a known value.
inline NodeIo scalar(D v, DataType dt = DataType::Int64) {
  NodeIo io;
  io.type_info = TypeInfo{{}, dt};
  io.shape_data = ShapeData::scalar(dt, v.e);
  return io;
}
// A float tensor with known values; a scalar when `as_vector` is false.
inline NodeIo float_values(std::vector<double> vals, DataType dt = DataType::Float32, bool as_vector = true) {
  NodeIo io;
  ShapeData d;
  if (as_vector) d.dims = {vals.size()};
  d.floats = std::move(vals);
  d.dtype = dt;
  io.type_info = TypeInfo{as_vector ? dims({static_cast<int64_t>(d.floats->size())}) : std::vector<DimExpr>{}, dt};
  io.shape_data = std::move(d);
  return io;
}

// A stored tensor for Tensor attributes: little-endian bytes of `values`.
template <class T>
tarnel_ir::TensorData tensor(DataType dt, std::vector<int64_t> dims, std::vector<T> values) {
  tarnel_ir::TensorData t;
  t.data_type = dt;
  t.dims = std::move(dims);
  t.raw_data.resize(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(t.raw_data.data(), values.data(), t.raw_data.size());
  return t;
}

class NodeBuilder {
 public:
  explicit NodeBuilder(std::string op, size_t inputs = 1, size_t outputs = 1) {
    node_.op_type = std::move(op);
    for (size_t i = 0; i < inputs; ++i) node_.inputs.push_back(tarnel_ir::ValueId(static_cast<uint32_t>(i)));
    for (size_t i = 0; i < outputs; ++i) node_.outputs.push_back(tarnel_ir::ValueId(static_cast<uint32_t>(100 + i)));
  }
  NodeBuilder& domain(std::string d) {
    node_.domain = std::move(d);
    return *this;
  }
  NodeBuilder& absent(size_t slot) {
    node_.inputs.at(slot).reset();
    return *this;
  }
  NodeBuilder& opset(uint64_t v) {
    node_.opset_version = v;
    return *this;
  }
  NodeBuilder& attr(const std::string& name, int64_t v) { return set(name, Attribute::Int(v)); }
  NodeBuilder& attr(const std::string& name, int v) { return set(name, Attribute::Int(v)); }
  NodeBuilder& attr(const std::string& name, std::vector<int64_t> v) { return set(name, Attribute::Ints(std::move(v))); }
  NodeBuilder& attr(const std::string& name, std::initializer_list<int64_t> v) {
    return set(name, Attribute::Ints(std::vector<int64_t>(v)));
  }
  NodeBuilder& attr(const std::string& name, const char* v) { return set(name, Attribute::String(v)); }
  NodeBuilder& attr(const std::string& name, float v) { return set(name, Attribute::Float(v)); }
  NodeBuilder& attr(const std::string& name, Attribute a) { return set(name, std::move(a)); }

  tarnel_ir::Node build() const { return node_; }
  operator tarnel_ir::Node() const { return node_; }  // NOLINT

 private:
  NodeBuilder& set(const std::string& name, Attribute a) {
    node_.attributes.insert_or_assign(name, std::move(a));
    return *this;
  }
  tarnel_ir::Node node_;
};

inline std::string render_dim(const DimExpr& d) {
  if (d.is_opaque()) return "!";
  if (auto s = d.as_symbol(); s && s->value >= kHostSymbolStart) return "?";
  return to_string(d);
}

inline std::string render_dims(const std::vector<DimExpr>& ds) {
  std::string out = "[";
  for (size_t i = 0; i < ds.size(); ++i) out += (i ? ", " : "") + render_dim(ds[i]);
  return out + "]";
}

inline std::string render(const ShapeResult<std::vector<NodeIo>>& r) {
  if (!r) return r.error().message();
  std::string out;
  for (size_t i = 0; i < r->size(); ++i) {
    const NodeIo& io = (*r)[i];
    if (i) out += " | ";
    if (io.type_info)
      out += std::string(tarnel_ir::dtype_name(io.type_info->dtype)) + render_dims(io.type_info->shape);
    else
      out += "-";
    if (io.shape_data) {
      const ShapeData& d = *io.shape_data;
      if (d.dims.empty() && d.ints.size() == 1) {
        out += " =" + render_dim(d.ints[0]);
      } else {
        std::string v = render_dims(d.ints);
        out += " ={" + v.substr(1, v.size() - 2) + "}";
      }
    }
  }
  return out;
}

// Runs one rule on a node with the ONNX opset `opset` (and the same version
// for the node's own domain).
inline std::string run(ShapeHandler handler, const tarnel_ir::Node& node, std::vector<NodeIo> inputs,
                       uint64_t opset = 21, bool strict = false) {
  OpsetImports imports{{"", opset}, {node.domain, opset}};
  SymbolInterner symbols(kHostSymbolStart);
  InferenceRegistry registry;
  registry.register_handler(node.domain, node.op_type, 1, handler);
  return render(registry.infer_node(node, imports, std::move(inputs), strict, symbols));
}

// One row of a rule table.
struct RuleCase {
  const char* what;
  tarnel_ir::Node node;
  std::vector<NodeIo> inputs;
  std::string expected;
  uint64_t opset = 21;
};

inline void run_table(ShapeHandler handler, const std::vector<RuleCase>& cases) {
  for (const RuleCase& c : cases) EXPECT_EQ(run(handler, c.node, c.inputs, c.opset), c.expected) << c.what;
}

// Runs a node through a registry the way the host does (lookup by opset).
inline std::string run_registered(const InferenceRegistry& registry, const tarnel_ir::Node& node,
                                  std::vector<NodeIo> inputs, uint64_t opset = 21) {
  OpsetImports imports{{"", opset}, {node.domain, opset}};
  SymbolInterner symbols(kHostSymbolStart);
  return render(registry.infer_node(node, imports, std::move(inputs), false, symbols));
}

}  // namespace tarnel_shape_inference::test
