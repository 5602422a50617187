/*
 * Compares type descriptions structurally: the kinds must match first, then a visitor compares
 * payloads, recursing through boxed element types.
 */
#include "ir/tensor.h"

namespace tarnel_ir {

namespace {
bool same_inner(const Box<TypeProto>& a, const Box<TypeProto>& b) {
  // Two null boxes are equal and a null never equals a non-null; only when both are set are the
  // contents compared.
  if (!a.get() || !b.get()) return a.get() == b.get();
  return *a == *b;
}

struct EqualVisitor {
  const TypeProto::Variant& other;
  bool operator()(const TypeProto::Tensor& a) const {
    auto* b = std::get_if<TypeProto::Tensor>(&other);
    return a.elem_type == b->elem_type && a.shape == b->shape;
  }
  bool operator()(const TypeProto::Sequence& a) const {
    return same_inner(a.elem, std::get_if<TypeProto::Sequence>(&other)->elem);
  }
  bool operator()(const TypeProto::Optional& a) const {
    return same_inner(a.elem, std::get_if<TypeProto::Optional>(&other)->elem);
  }
  bool operator()(const TypeProto::Map& a) const {
    auto* b = std::get_if<TypeProto::Map>(&other);
    return a.key_type == b->key_type && same_inner(a.value, b->value);
  }
  bool operator()(const TypeProto::SparseTensor& a) const {
    auto* b = std::get_if<TypeProto::SparseTensor>(&other);
    return a.elem_type == b->elem_type && a.shape == b->shape;
  }
};
}  // namespace

bool operator==(const TypeProto& a, const TypeProto& b) {
  // The visitor dereferences its get_if results without a null check, so this index comparison has
  // to come first.
  if (a.v.index() != b.v.index()) return false;
  return std::visit(EqualVisitor{b.v}, a.v);
}

}  // namespace tarnel_ir
