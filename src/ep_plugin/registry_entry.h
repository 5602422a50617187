// One CPU operator registration as the binding sees it: it becomes a kernel
// definition in the host's kernel registry, drives the element-type filter of
// the claims and says how the node's outputs are shaped.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ep_api/output_shape_family.h"
#include "ir/dtype.h"

namespace tarnel_ep_plugin {

struct KernelRegistryEntry {
  std::string op_type;
  std::string domain;  // "" for the ONNX domain
  std::vector<tarnel_ir::DataType> supported_types;
  // (input or output position, the types allowed there)
  std::vector<std::pair<uint64_t, std::vector<tarnel_ir::DataType>>> input_constraints;
  std::vector<std::pair<uint64_t, std::vector<tarnel_ir::DataType>>> output_constraints;
  tarnel_ep_api::OutputShapeFamily shape_family = tarnel_ep_api::OutputShapeFamily::OwnRule;
  int32_t since_version = 0;
  int32_t end_version = 2147483647;
};

// The output-shape family of the registration of (op type, domain), matched
// byte for byte as the element-type filter matches it; OwnRule when none is.
inline tarnel_ep_api::OutputShapeFamily shape_family_of(std::span<const KernelRegistryEntry> entries,
                                                        std::string_view op_type, std::string_view domain) {
  const auto it = std::ranges::find_if(
      entries, [&](const KernelRegistryEntry& e) { return e.op_type == op_type && e.domain == domain; });
  return it == entries.end() ? tarnel_ep_api::OutputShapeFamily::OwnRule : it->shape_family;
}

}  // namespace tarnel_ep_plugin
