// One CPU operator registration as the binding sees it: it becomes a kernel
// definition in the host's kernel registry and drives the element-type filter
// of the claims.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ir/dtype.h"

namespace tarnel_ep_plugin {

struct KernelRegistryEntry {
  std::string op_type;
  std::string domain;  // "" for the ONNX domain
  std::vector<tarnel_ir::DataType> supported_types;
  // (input or output position, the types allowed there)
  std::vector<std::pair<uint64_t, std::vector<tarnel_ir::DataType>>> input_constraints;
  std::vector<std::pair<uint64_t, std::vector<tarnel_ir::DataType>>> output_constraints;
  int32_t since_version = 0;
  int32_t end_version = 2147483647;
};

}  // namespace tarnel_ep_plugin
