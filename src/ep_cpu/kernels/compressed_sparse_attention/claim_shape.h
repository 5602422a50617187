// Claim-time checks of CompressedSparseAttention nodes: required integer
// attributes, the fixed head geometry, and per-input shape requirements.
// Every check answers nothing or the reason text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ep_api/claim.h"
#include "ir/node.h"
#include "ir/shape.h"

namespace tarnel_ep_cpu::kernels::compressed_sparse_attention {

// The requirement on one axis of one input. A symbolic dim satisfies every
// kind.
struct ClaimShapeAxis {
  enum class Kind : uint8_t {
    Any,      // no requirement
    Nonzero,  // a static extent must not be 0
    Exact,    // a static extent must equal `extent`
    SameAs,   // equal to axis `axis` of input `input` when both are static
  };
  Kind kind = Kind::Any;
  uint64_t extent = 0;
  size_t input = 0;
  size_t axis = 0;

  static constexpr ClaimShapeAxis any() { return {}; }
  static constexpr ClaimShapeAxis nonzero() { return {Kind::Nonzero}; }
  static constexpr ClaimShapeAxis exact(uint64_t n) { return {Kind::Exact, n}; }
  static constexpr ClaimShapeAxis same_as(size_t input, size_t axis) { return {Kind::SameAs, 0, input, axis}; }
};

// The attribute's value when it is a non-negative integer; else the node is
// declined with "missing or invalid integer attribute '{name}'".
std::expected<uint64_t, tarnel_ep_api::ClaimDecision::Unsupported> required_claim_attr(const tarnel_ir::Node& node,
                                                                                     std::string_view name);

// head_dim must be 512 ("ratio-{ratio} requires head_dim=512") and
// qk_rope_head_dim an integer ("qk_rope_head_dim must be an integer") equal to
// 64, also when absent ("ratio-{ratio} requires qk_rope_head_dim=64").
std::optional<std::string> require_fixed_claim_contract(const tarnel_ir::Node& node, uint64_t ratio);

// Input `position` (named `name` in the texts) has one dim per requirement
// and meets each: "input {} ('{}') rank {} unsupported; expected {}", "input
// {} ('{}') axis {} must be nonzero" or "input {} ('{}') axis {} is {};
// expected {}". `position` must index `shapes`.
std::optional<std::string> require_claim_shape(std::span<const std::vector<tarnel_ir::Dim>> shapes, size_t position,
                                               std::string_view name, std::span<const ClaimShapeAxis> axes);

}  // namespace tarnel_ep_cpu::kernels::compressed_sparse_attention
