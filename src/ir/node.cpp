/*
 * Builds and reads node attributes, each a tagged value holding one of fourteen kinds of payload.
 * The factories choose the kind by a fixed index, and the readers give null or none when the
 * attribute holds something else. String payloads are raw bytes that count as text only after
 * passing the UTF-8 check. The helpers at the end go from a node through its attribute lookup to a
 * plain optional number.
 */
#include "ir/node.h"

#include "ir/graph.h"

namespace tarnel_ir {

// The index alone picks the alternative, never the argument's type, so the numbers in the
// factories must follow the order of alternatives in v_.
template <size_t I, class T>
Attribute::Attribute(std::in_place_index_t<I> tag, T&& v) : v_(tag, std::forward<T>(v)) {}

Attribute Attribute::Int(int64_t v) { return Attribute(std::in_place_index<0>, v); }
Attribute Attribute::Float(float v) { return Attribute(std::in_place_index<1>, v); }
Attribute Attribute::String(std::string v) { return Attribute(std::in_place_index<2>, std::move(v)); }
Attribute Attribute::Ints(std::vector<int64_t> v) { return Attribute(std::in_place_index<3>, std::move(v)); }
Attribute Attribute::Floats(std::vector<float> v) { return Attribute(std::in_place_index<4>, std::move(v)); }
Attribute Attribute::Strings(std::vector<std::string> v) { return Attribute(std::in_place_index<5>, std::move(v)); }
Attribute Attribute::Tensor(tarnel_ir::TensorData v) { return Attribute(std::in_place_index<6>, std::move(v)); }
Attribute Attribute::Tensors(std::vector<tarnel_ir::TensorData> v) {
  return Attribute(std::in_place_index<7>, std::move(v));
}
Attribute Attribute::SparseTensor(tarnel_ir::SparseTensorData v) {
  return Attribute(std::in_place_index<8>, std::move(v));
}
Attribute Attribute::SparseTensors(std::vector<tarnel_ir::SparseTensorData> v) {
  return Attribute(std::in_place_index<9>, std::move(v));
}
// Inside Attribute the name Graph means this factory, hence the qualified type. A single graph is
// boxed, and as_graph reads it back through the same index 10.
Attribute Attribute::Graph(tarnel_ir::Graph v) {
  return Attribute(std::in_place_index<10>, Box<tarnel_ir::Graph>(std::move(v)));
}
Attribute Attribute::Graphs(std::vector<tarnel_ir::Graph> v) { return Attribute(std::in_place_index<11>, std::move(v)); }
Attribute Attribute::TypeProto(tarnel_ir::TypeProto v) { return Attribute(std::in_place_index<12>, std::move(v)); }
Attribute Attribute::TypeProtos(std::vector<tarnel_ir::TypeProto> v) {
  return Attribute(std::in_place_index<13>, std::move(v));
}

Attribute::Attribute(const Attribute&) = default;
Attribute::Attribute(Attribute&&) noexcept = default;
Attribute& Attribute::operator=(const Attribute&) = default;
Attribute& Attribute::operator=(Attribute&&) noexcept = default;
Attribute::~Attribute() = default;

const tarnel_ir::Graph* Attribute::as_graph() const {
  auto* box = get<10>();
  return box ? box->get() : nullptr;
}

// The view borrows the attribute's own bytes, so it must not outlive them.
std::optional<std::string_view> Attribute::as_str() const {
  auto* bytes = as_bytes();
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::string_view(*bytes);
}

// Checks one sequence per round. For E2 82 AC the lead byte gives length 3, 82 passes the
// second-byte range, AC passes the loop, and i moves on by 3. Empty input is valid.
bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only start overlong forms.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // no overlong forms
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // Must come before the reads below, which would otherwise run past the end on a cut-off
    // sequence; i < n keeps the subtraction from wrapping.
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

// Only stores the lists; the links to values are made when the node is put into a graph.
Node::Node(NodeId id_, std::string_view op_type_, std::vector<std::optional<ValueId>> inputs_,
           std::vector<ValueId> outputs_)
    : id(id_), op_type(op_type_), inputs(std::move(inputs_)), outputs(std::move(outputs_)) {}

// The pointer refers to the node's own entry, so it must not be kept across changes to the
// attributes.
const Attribute* Node::attr(std::string_view attr_name) const {
  if (attributes.empty()) return nullptr;
  auto it = attributes.find(attr_name);
  return it == attributes.end() ? nullptr : &it->second;
}

namespace attrs {

// A missing attribute and one of another kind both give none, so callers cannot tell them apart.
std::optional<int64_t> int_attr(const Node& node, std::string_view name) {
  const Attribute* a = node.attr(name);
  const int64_t* v = a ? a->as_int() : nullptr;
  return v ? std::optional<int64_t>(*v) : std::nullopt;
}

std::optional<float> float_attr(const Node& node, std::string_view name) {
  const Attribute* a = node.attr(name);
  const float* v = a ? a->as_float() : nullptr;
  return v ? std::optional<float>(*v) : std::nullopt;
}

}  // namespace attrs

}  // namespace tarnel_ir
