// The answer of a provider to "will you run this node?".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ir/layout.h"

namespace tarnel_ep_api {

// What a provider commits to when it accepts a node.
struct NodeClaim {
  std::vector<tarnel_ir::TensorLayout> output_layouts;  // one per node output
  std::optional<std::vector<tarnel_ir::TensorLayout>> input_layouts;  // required input layouts, if any
  uint64_t structural_input_bytes = 0;  // byte total of the node's inputs with static shapes
  bool operator==(const NodeClaim&) const = default;
};

// Unsupported carries a reason, a diagnostic for people; callers only test
// which of the two it is.
class ClaimDecision {
 public:
  struct Unsupported {
    std::string reason;
    bool operator==(const Unsupported&) const = default;
  };
  struct Supported {
    NodeClaim claim;
    bool operator==(const Supported&) const = default;
  };

  static ClaimDecision unsupported(std::string reason) { return ClaimDecision(Unsupported{std::move(reason)}); }
  static ClaimDecision supported(NodeClaim claim) { return ClaimDecision(Supported{std::move(claim)}); }

  bool is_supported() const { return std::holds_alternative<Supported>(v_); }
  // The reason of an Unsupported decision, null for Supported.
  const std::string* reason() const {
    auto* u = std::get_if<Unsupported>(&v_);
    return u ? &u->reason : nullptr;
  }
  // The claim of a Supported decision, null for Unsupported.
  const NodeClaim* claim() const {
    auto* s = std::get_if<Supported>(&v_);
    return s ? &s->claim : nullptr;
  }
  const std::variant<Unsupported, Supported>& variant() const { return v_; }
  bool operator==(const ClaimDecision&) const = default;

 private:
  explicit ClaimDecision(std::variant<Unsupported, Supported> v) : v_(std::move(v)) {}
  std::variant<Unsupported, Supported> v_;
};

}  // namespace tarnel_ep_api
