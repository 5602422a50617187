// Errors of the graph library: validation findings and IrError.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "ir/ids.h"
#include "ir/variant_error.h"

namespace tarnel_ir {

// One finding of Graph::validate.
struct GraphError {
  // A new kind needs its case in to_string; in operator== it falls to the default, which compares
  // value only.
  enum class Kind : uint8_t {
    DanglingValue,
    DanglingNode,
    CycleDetected,
    MissingProducer,
    DuplicateOutput,
    InputHasProducer,
    ProducerLinkMismatch,
    ConsumerLinkMismatch,
    InvalidOpsetImport,
  };
  Kind kind = Kind::CycleDetected;
  ValueId value;            // the value-carrying variants
  NodeId node;              // DanglingNode
  std::string domain;       // InvalidOpsetImport
  uint64_t version = 0;     // InvalidOpsetImport

  // The factories fill the fields by position (kind, value, node, domain, version), so reordering
  // the members means changing each of them. Fields the kind does not use get their empty
  // defaults.
  static GraphError dangling_value(ValueId v) { return {Kind::DanglingValue, v, {}, {}, 0}; }
  static GraphError dangling_node(NodeId n) { return {Kind::DanglingNode, {}, n, {}, 0}; }
  static GraphError cycle_detected() { return {Kind::CycleDetected, {}, {}, {}, 0}; }
  static GraphError missing_producer(ValueId v) { return {Kind::MissingProducer, v, {}, {}, 0}; }
  static GraphError duplicate_output(ValueId v) { return {Kind::DuplicateOutput, v, {}, {}, 0}; }
  static GraphError input_has_producer(ValueId v) { return {Kind::InputHasProducer, v, {}, {}, 0}; }
  static GraphError producer_link_mismatch(ValueId v) { return {Kind::ProducerLinkMismatch, v, {}, {}, 0}; }
  static GraphError consumer_link_mismatch(ValueId v) { return {Kind::ConsumerLinkMismatch, v, {}, {}, 0}; }
  static GraphError invalid_opset_import(std::string domain, uint64_t version) {
    return {Kind::InvalidOpsetImport, {}, {}, std::move(domain), version};
  }

  // Compares the kind, then just the fields that kind uses.
  bool operator==(const GraphError& o) const;
};

// Text form, e.g. "DanglingValue(ValueId(7))" or
// "InvalidOpsetImport { domain: \"x\", version: 0 }".
std::string to_string(const GraphError& e);
std::ostream& operator<<(std::ostream& os, const GraphError& e);

// One struct per case, even where the payload is empty, because the visitor in IrError::message
// picks its text by type. UnknownValue and UnknownNode stay apart this way. A new case goes into
// Variant as well and needs its overload there.
struct IrErrorCases {
  // Holds a list, so one error can report several findings together.
  struct Validation { std::vector<GraphError> findings; };
  struct CycleDetected {};
  struct UnknownValue { ValueId id; };
  struct UnknownNode { NodeId id; };
  struct ShapeMismatch { std::vector<uint64_t> expected, got; };
  struct BroadcastIncompatible { std::vector<uint64_t> a, b; };
  struct UnsupportedOpset { std::string domain; uint64_t version = 0; };
  using Variant = std::variant<Validation, CycleDetected, UnknownValue, UnknownNode, ShapeMismatch,
                               BroadcastIncompatible, UnsupportedOpset>;
};

// Passes itself and its cases to VariantError, whose constructors it inherits; it adds only the
// text.
class IrError : public VariantError<IrError, IrErrorCases> {
 public:
  using VariantError::VariantError;

  // The user-visible message, e.g. "cycle detected in graph".
  std::string message() const;
};

// Holds either the result or an IrError, so a failure is returned as a value, unlike a Fault,
// which is thrown.
template <class T>
using IrResult = std::expected<T, IrError>;

}  // namespace tarnel_ir
