// The operators whose output shapes the shared shape-inference registry knows
// how to compute from input values: the binding asks the registry first for
// them and keeps its own rule only as the fallback.
#pragma once

#include <cstdint>
#include <optional>

#include "ir/node.h"

namespace tarnel_ep_plugin {

struct SharedNativeShapeRule {
  enum class Kind : uint8_t { ConstantOfShape, DFT, Einsum, Expand, STFT, Tile };
  Kind kind;

  // Only nodes of the exactly empty domain are recognised; "ai.onnx" is not.
  static std::optional<SharedNativeShapeRule> for_node(const tarnel_ir::Node& node);

  bool operator==(const SharedNativeShapeRule&) const = default;
};

}  // namespace tarnel_ep_plugin
