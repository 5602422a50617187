// The output-shape family of an operator registration: how the binding shapes
// a node's outputs before its kernel runs. A provider names it beside each
// registration, so the binding learns it from the registration and not from a
// list of op types of its own.
#pragma once

#include <cstdint>

namespace tarnel_ep_api {

enum class OutputShapeFamily : uint8_t {
  // A rule of the binding's own for this op type (or none: the node stays
  // with the host).
  OwnRule,
  // The multidirectional broadcast of every input.
  Broadcast,
  // The one output is shaped like input 0.
  SameShape,
};

}  // namespace tarnel_ep_api
