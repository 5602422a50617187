// The operators whose output shapes the shared shape-inference registry knows
// how to compute from input values (Resize among them), and the pools and
// ConvTranspose, whose window arithmetic (ceil mode, automatic padding,
// dilations, output padding) the registry already holds: the binding asks the
// registry first for them and keeps its own rule only as the fallback.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ep_api/tensor.h"
#include "ep_plugin/error.h"
#include "ir/node.h"
#include "shape_inference/context.h"

namespace tarnel_ep_plugin {

struct SharedNativeShapeRule {
  enum class Kind : uint8_t {
    ConstantOfShape,
    DFT,
    Einsum,
    Expand,
    STFT,
    Tile,
    // Shaped from input extents and attributes alone: Conv with automatic
    // padding (its other forms have the binding's own rule) and the pools.
    Conv,
    MaxPool,
    AveragePool,
    LpPool,
    GlobalAveragePool,
    GlobalMaxPool,
    GlobalLpPool,
    // Shaped from the input's extents and the axis attribute alone.
    Flatten,
    // Shaped from X's extents and the scales or sizes values of each call.
    Resize,
    // Shaped from X's and W's extents and the attributes alone.
    ConvTranspose,
  };
  Kind kind;

  // Only nodes of the exactly empty domain are recognised; "ai.onnx" is not.
  // Conv only with an auto_pad text other than "NOTSET".
  static std::optional<SharedNativeShapeRule> for_node(const tarnel_ir::Node& node);

  bool operator==(const SharedNativeShapeRule&) const = default;
};

// What the registry made of one call's inputs. Only Resolved is an answer;
// the other two send the caller to its fallback rule.
struct SharedShapeResult {
  // Every output has a known type with constant extents of 0 or more.
  struct Resolved {
    std::vector<std::vector<uint64_t>> shapes;
    bool operator==(const Resolved&) const = default;
  };
  // The registry ran, but some output is not concrete (or there is none).
  struct Unresolved {
    bool operator==(const Unresolved&) const = default;
  };
  // An input could not be described, or the rule refused the node.
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Resolved, Unresolved, Failed> v;

  template <class T>
  const T* get_if() const { return std::get_if<T>(&v); }
  bool operator==(const SharedShapeResult&) const = default;
};

// Runs the node's registry rule on what the views say about each input
// slot. Fresh symbols start at 2^31; broadcasting is not strict, so a
// conflict of two constants leaves a symbol (Unresolved) rather than an error.
SharedShapeResult infer_shared_node(const tarnel_ir::Node& node, std::span<const tarnel_ep_api::TensorView> views);

// One view as the registry sees it: its type, and the values of a small
// host-readable scalar or vector; an absent input (null data) is nothing known.
PluginResult<tarnel_shape_inference::NodeIo> node_io(const tarnel_ep_api::TensorView& view);

}  // namespace tarnel_ep_plugin
