/*
 * Turns a shape inference error into one line of display text, naming the operator or graph value
 * concerned where the case carries one.
 */
#include "shape_inference/error.h"

#include "ir/text.h"

namespace tarnel_shape_inference {

using tarnel_ir::cat;

std::string ShapeInferError::message() const {
  struct Visitor {
    std::string operator()(const Cycle&) const { return "graph has a cycle; cannot order nodes for shape inference"; }
    std::string operator()(const InputCount& e) const {
      return cat("op `", e.op, "`: expected ", e.expected, " inputs, found ", e.found);
    }
    std::string operator()(const InvalidRank& e) const {
      return cat("op `", e.op, "`: input #", e.input, " has invalid rank ", e.rank, " (", e.detail, ")");
    }
    std::string operator()(const MissingAttribute& e) const {
      return cat("op `", e.op, "`: attribute `", e.attribute, "` is missing or has the wrong type");
    }
    std::string operator()(const Op& e) const { return cat("op `", e.op, "`: ", e.message); }
    std::string operator()(const DimConflict& e) const {
      return cat("value ", e.value, ": inferred dim ", e.inferred, " conflicts with declared dim ", e.declared,
                 " at axis ", e.axis);
    }
    std::string operator()(const RankConflict& e) const {
      return cat("value ", e.value, ": inferred rank ", e.inferred, " conflicts with declared rank ", e.declared);
    }
  };
  // The visitor has one overload for each alternative and no catch-all, so a case added to the
  // variant stops this call from compiling until it gets a text of its own.
  return std::visit(Visitor{}, variant());
}

}  // namespace tarnel_shape_inference
