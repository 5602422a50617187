#include "ep_plugin/shared_shapes.h"

#include <string_view>
#include <utility>

namespace tarnel_ep_plugin {

std::optional<SharedNativeShapeRule> SharedNativeShapeRule::for_node(const tarnel_ir::Node& node) {
  if (!node.domain.empty()) return std::nullopt;
  using K = Kind;
  static constexpr std::pair<std::string_view, K> kRules[] = {
      {"ConstantOfShape", K::ConstantOfShape}, {"DFT", K::DFT},   {"Einsum", K::Einsum},
      {"Expand", K::Expand},                   {"STFT", K::STFT}, {"Tile", K::Tile},
  };
  for (const auto& [op, kind] : kRules) {
    if (node.op_type == op) return SharedNativeShapeRule{kind};
  }
  return std::nullopt;
}

}  // namespace tarnel_ep_plugin
