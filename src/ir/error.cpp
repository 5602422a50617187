/*
 * Compares validation findings and turns findings and library errors into text. A finding is a
 * kind plus fields of which only some count for that kind, so equality and to_string both switch
 * on the kind to choose what they read. IrError instead holds one struct per case, and message()
 * visits whichever is held.
 */
#include "ir/error.h"

#include "ir/text.h"

namespace tarnel_ir {

bool GraphError::operator==(const GraphError& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    // Only the field this kind carries is compared; two DanglingNode findings for one node are
    // equal whatever their value fields hold.
    case Kind::DanglingNode: return node == o.node;
    case Kind::CycleDetected: return true;
    case Kind::InvalidOpsetImport: return domain == o.domain && version == o.version;
    // The remaining kinds all identify a value.
    default: return value == o.value;
  }
}

std::string to_string(const GraphError& e) {
  using K = GraphError::Kind;
  auto with_value = [&](const char* name) { return cat(name, '(', e.value, ')'); };
  switch (e.kind) {
    case K::DanglingValue: return with_value("DanglingValue");
    case K::DanglingNode: return cat("DanglingNode(", e.node, ')');
    case K::CycleDetected: return "CycleDetected";
    case K::MissingProducer: return with_value("MissingProducer");
    case K::DuplicateOutput: return with_value("DuplicateOutput");
    case K::InputHasProducer: return with_value("InputHasProducer");
    case K::ProducerLinkMismatch: return with_value("ProducerLinkMismatch");
    case K::ConsumerLinkMismatch: return with_value("ConsumerLinkMismatch");
    case K::InvalidOpsetImport:
      return cat("InvalidOpsetImport { domain: ", debug_quote(e.domain), ", version: ", e.version, " }");
  }
  // Every enumerator returns above, so only a kind outside the enum gets here.
  return "CycleDetected";
}

std::ostream& operator<<(std::ostream& os, const GraphError& e) { return os << to_string(e); }

// The visitor needs an overload for each alternative of the variant; a case added without one does
// not compile.
std::string IrError::message() const {
  struct Visitor {
    std::string operator()(const Validation& v) const {
      return "graph validation failed: " + list_text(v.findings);
    }
    std::string operator()(const CycleDetected&) const { return "cycle detected in graph"; }
    std::string operator()(const UnknownValue& v) const { return cat("unknown value id: ", v.id); }
    std::string operator()(const UnknownNode& v) const { return cat("unknown node id: ", v.id); }
    std::string operator()(const ShapeMismatch& v) const {
      return cat("shape mismatch: expected ", list_text(v.expected), ", got ", list_text(v.got));
    }
    std::string operator()(const BroadcastIncompatible& v) const {
      return cat("broadcast incompatible: ", list_text(v.a), " vs ", list_text(v.b));
    }
    std::string operator()(const UnsupportedOpset& v) const {
      return cat("unsupported opset: domain=", v.domain, ", version=", v.version);
    }
  };
  return std::visit(Visitor{}, variant());
}

}  // namespace tarnel_ir
