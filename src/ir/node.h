// Nodes (operators) and their attributes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ir/box.h"
#include "ir/ids.h"
#include "ir/tensor.h"

namespace tarnel_ir {

class Graph;

// One attribute value of a node. The payload kinds are listed in Kind's order.
// Graph-valued attributes own their graphs; copying an Attribute copies them.
class Attribute {
 public:
  enum class Kind : uint8_t {
    Int,
    Float,
    String,
    Ints,
    Floats,
    Strings,
    Tensor,
    Tensors,
    SparseTensor,
    SparseTensors,
    Graph,
    Graphs,
    TypeProto,
    TypeProtos,
  };

  static Attribute Int(int64_t v);
  static Attribute Float(float v);
  // Bytes, not required to be UTF-8.
  static Attribute String(std::string bytes);
  static Attribute Ints(std::vector<int64_t> v);
  static Attribute Floats(std::vector<float> v);
  static Attribute Strings(std::vector<std::string> v);
  static Attribute Tensor(tarnel_ir::TensorData v);
  static Attribute Tensors(std::vector<tarnel_ir::TensorData> v);
  static Attribute SparseTensor(tarnel_ir::SparseTensorData v);
  static Attribute SparseTensors(std::vector<tarnel_ir::SparseTensorData> v);
  static Attribute Graph(tarnel_ir::Graph v);
  static Attribute Graphs(std::vector<tarnel_ir::Graph> v);
  static Attribute TypeProto(tarnel_ir::TypeProto v);
  static Attribute TypeProtos(std::vector<tarnel_ir::TypeProto> v);

  Attribute(const Attribute&);
  Attribute(Attribute&&) noexcept;
  Attribute& operator=(const Attribute&);
  Attribute& operator=(Attribute&&) noexcept;
  ~Attribute();

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  // Each accessor gives the payload when the attribute is of that kind, else null.
  const int64_t* as_int() const { return get<0>(); }
  const float* as_float() const { return get<1>(); }
  const std::string* as_bytes() const { return get<2>(); }
  const std::vector<int64_t>* as_ints() const { return get<3>(); }
  const std::vector<float>* as_floats() const { return get<4>(); }
  const std::vector<std::string>* as_strings() const { return get<5>(); }
  const tarnel_ir::TensorData* as_tensor() const { return get<6>(); }
  const std::vector<tarnel_ir::TensorData>* as_tensors() const { return get<7>(); }
  const tarnel_ir::SparseTensorData* as_sparse_tensor() const { return get<8>(); }
  const std::vector<tarnel_ir::SparseTensorData>* as_sparse_tensors() const { return get<9>(); }
  const tarnel_ir::Graph* as_graph() const;
  const std::vector<tarnel_ir::Graph>* as_graphs() const { return get<11>(); }
  const tarnel_ir::TypeProto* as_type_proto() const { return get<12>(); }
  const std::vector<tarnel_ir::TypeProto>* as_type_protos() const { return get<13>(); }

  // The text of a String attribute whose bytes are valid UTF-8; nothing for
  // invalid UTF-8 and for every other kind.
  std::optional<std::string_view> as_str() const;

 private:
  using Variant = std::variant<int64_t, float, std::string, std::vector<int64_t>, std::vector<float>,
                               std::vector<std::string>, tarnel_ir::TensorData, std::vector<tarnel_ir::TensorData>,
                               tarnel_ir::SparseTensorData, std::vector<tarnel_ir::SparseTensorData>,
                               Box<tarnel_ir::Graph>, std::vector<tarnel_ir::Graph>, tarnel_ir::TypeProto,
                               std::vector<tarnel_ir::TypeProto>>;
  template <size_t I, class T>
  explicit Attribute(std::in_place_index_t<I> tag, T&& v);
  template <size_t I>
  const std::variant_alternative_t<I, Variant>* get() const {
    return std::get_if<I>(&v_);
  }

  Variant v_;
};

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Hash for string-keyed maps that also accepts string_view lookups.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using AttributeMap = std::unordered_map<std::string, Attribute, StringHash, std::equal_to<>>;

// One operator of a graph.
struct Node {
  NodeId id;                               // its own slot, written by the arena
  std::string name;                        // empty when the host gives none
  std::string op_type;
  std::string domain;                      // empty is the default ONNX domain
  std::optional<uint64_t> opset_version;   // the node's own version, if any
  std::vector<std::optional<ValueId>> inputs;  // none for an omitted optional input
  std::vector<ValueId> outputs;
  AttributeMap attributes;

  Node() = default;
  // Empty name and domain, no own opset version, no attributes.
  Node(NodeId id, std::string_view op_type, std::vector<std::optional<ValueId>> inputs,
       std::vector<ValueId> outputs);
  Node(std::string_view op_type, std::vector<std::optional<ValueId>> inputs, std::vector<ValueId> outputs)
      : Node(NodeId(0), op_type, std::move(inputs), std::move(outputs)) {}

  // The attribute of exactly that name (byte-wise), or null.
  const Attribute* attr(std::string_view name) const;
};

// Attributes read in the kind the reader expects; any other kind counts as
// absent. In their own namespace so that argument-dependent lookup does not
// bring them next to a file's own readers of other shapes.
namespace attrs {
std::optional<int64_t> int_attr(const Node& node, std::string_view name);
std::optional<float> float_attr(const Node& node, std::string_view name);
}  // namespace attrs

}  // namespace tarnel_ir
