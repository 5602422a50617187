// What one node's shape inference works on: the records of what is known of
// each input and output (NodeIo), the per-run symbol interner, and the
// per-node InferenceContext with broadcasting and fresh symbols.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ir/box.h"
#include "ir/dtype.h"
#include "ir/ids.h"
#include "ir/node.h"
#include "shape_inference/dim_expr.h"
#include "shape_inference/error.h"
#include "shape_inference/shape_data.h"

namespace tarnel_shape_inference {

// A tensor of known rank.
struct TypeInfo {
  std::vector<DimExpr> shape;
  DataType dtype = DataType::Undefined;
  size_t rank() const { return shape.size(); }
  bool operator==(const TypeInfo&) const = default;
};

// A tensor whose rank may be open.
struct TensorType {
  std::optional<std::vector<DimExpr>> shape;
  DataType dtype = DataType::Undefined;
  bool operator==(const TensorType&) const = default;
};

// The type of a value that is not (only) a tensor of known rank. Copies are deep.
struct ValueType {
  struct Tensor { TensorType type; };
  struct Sequence { tarnel_ir::Box<ValueType> element; };
  struct Optional { tarnel_ir::Box<ValueType> element; };
  struct Map { DataType key = DataType::Undefined; tarnel_ir::Box<ValueType> value; };
  std::variant<Tensor, Sequence, Optional, Map> kind;
};

// What is known of one node input or output; all three parts empty means nothing.
struct NodeIo {
  std::optional<TypeInfo> type_info;
  std::optional<ShapeData> shape_data;
  std::optional<ValueType> value_type;
};

// Domain -> version, the same map type as a graph's imports.
using OpsetImports = std::unordered_map<std::string, uint64_t, tarnel_ir::StringHash, std::equal_to<>>;

// Source of new symbolic dimensions for one inference run, and a record of
// what broadcasting learned about them. Nothing reads the record back; it is
// there for callers that want to see it.
struct SymbolInterner {
  explicit SymbolInterner(uint32_t start_id) : next_id(start_id), first_id(start_id) {}

  // The next id; the counter saturates at the largest id.
  SymbolId mint();

  std::vector<SymbolId> fresh;
  std::vector<std::pair<SymbolId, SymbolId>> equalities;   // (left, right) found equal
  std::vector<std::pair<SymbolId, SymbolId>> derivations;  // (minted, derived from)
  uint32_t next_id;
  uint32_t first_id;
};

// The host binding's interners start here, so ids it mints have the top bit
// set and ids named by the graph do not.
inline constexpr uint32_t kHostSymbolStart = 0x80000000u;

class InferenceContext {
 public:
  InferenceContext(const tarnel_ir::Node& node, const OpsetImports& opset_imports, std::vector<NodeIo> inputs,
                   SymbolInterner& symbols, bool strict_broadcast);

  // One record per node input slot as the caller gave them (a shorter list
  // means nothing is known of the rest), and one per node output.
  std::vector<NodeIo> inputs;
  std::vector<NodeIo> outputs;

  const tarnel_ir::Node& node() const { return node_; }
  const std::string& op_type() const { return node_.op_type; }
  SymbolInterner& symbols() { return symbols_; }
  bool strict_broadcast() const { return strict_; }

  DimExpr fresh_dim();
  ShapeResult<DimExpr> broadcast_dim(const DimExpr& a, const DimExpr& b);
  ShapeResult<std::vector<DimExpr>> broadcast(std::span<const DimExpr> a, std::span<const DimExpr> b);

  // Out-of-range indices drop the value.
  void set_output_type(size_t index, TypeInfo type);
  void set_output_shape_data(size_t index, ShapeData data);

  // The opset in force for a domain ("ai.onnx" is the empty domain).
  uint64_t opset(std::string_view domain) const;

  // Reading inputs: null when nothing is known.
  const NodeIo* input(size_t i) const { return i < inputs.size() ? &inputs[i] : nullptr; }
  const TypeInfo* input_type(size_t i) const;
  const ShapeData* input_data(size_t i) const;
  size_t output_count() const { return outputs.size(); }

  // The node's own input slots: how many, and whether slot i is wired.
  size_t node_input_count() const { return node_.inputs.size(); }
  bool node_has_input(size_t i) const { return i < node_.inputs.size() && node_.inputs[i].has_value(); }

  // Attributes count only with the kind asked for; any other kind reads as absent.
  bool has_attr(std::string_view name) const { return node_.attr(name) != nullptr; }
  std::optional<int64_t> attr_int(std::string_view name) const;
  std::optional<std::vector<int64_t>> attr_ints(std::string_view name) const;
  // Text of a String attribute holding valid UTF-8.
  std::optional<std::string> attr_string(std::string_view name) const;

 private:
  const tarnel_ir::Node& node_;
  const OpsetImports& opset_imports_;
  SymbolInterner& symbols_;
  bool strict_;
};

// Merges the element types of two sequence elements: the dtypes must agree;
// differing extents become fresh symbols; an open or differing rank stays open.
ShapeResult<TensorType> unify_tensor_type(SymbolInterner& symbols, std::string_view op, TensorType a, TensorType b);

}  // namespace tarnel_shape_inference
