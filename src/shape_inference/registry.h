// InferenceRegistry: shape rules keyed by (domain, op type, since version),
// and the inference of one node through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ir/node.h"
#include "shape_inference/context.h"
#include "shape_inference/error.h"

namespace tarnel_shape_inference {

// A shape rule: reads the context's inputs, writes its outputs.
using ShapeHandler = ShapeResult<void> (*)(InferenceContext&);

class InferenceRegistry {
 public:
  // A new registry holding every shape rule of the system (register_all).
  static InferenceRegistry default_registry();

  // "ai.onnx" is stored as the empty domain; a second registration of the
  // same since version replaces the first.
  void register_handler(std::string_view domain, std::string_view op_type, uint64_t since, ShapeHandler handler);

  // The handler with the largest since version not above the opset.
  std::optional<ShapeHandler> get(std::string_view domain, std::string_view op_type, uint64_t opset) const;

  // Runs the node's rule. Without a rule the outputs come back empty, which
  // is not an error: nothing is known of them.
  ShapeResult<std::vector<NodeIo>> infer_node(const tarnel_ir::Node& node, const OpsetImports& opset_imports,
                                              std::vector<NodeIo> inputs, bool strict_broadcast,
                                              SymbolInterner& symbols) const;

  size_t entry_count() const;

  // Every entry, ordered by (domain, op type, since); the ONNX domain is "".
  struct Registration {
    std::string domain;
    std::string op_type;
    uint64_t since;
    ShapeHandler handler;
    bool operator==(const Registration&) const = default;
  };
  std::vector<Registration> registrations() const;

 private:
  struct Entry {
    uint64_t since;
    ShapeHandler handler;
  };
  static std::string key(std::string_view domain, std::string_view op_type);

  std::unordered_map<std::string, std::vector<Entry>> entries_;
};

}  // namespace tarnel_shape_inference
