// The attributes shared by the mixture-of-experts operators (MoE, QMoE,
// BlockQuantizedMoE) and their parsing. Parsing fails with "MoE: ..." texts
// whichever operator asks; a present attribute of the wrong kind is an error,
// never a default.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "ep_api/error.h"
#include "ir/node.h"

namespace tarnel_ep_cpu::kernels::moe {

using tarnel_ep_api::EpError;
using tarnel_ep_api::Result;

enum class MoeActivation : uint8_t { Relu, Gelu, Silu, Swiglu, Identity };

struct MoeAttributes {
  int64_t k = 1;
  int64_t swiglu_fusion = 0;  // 0 separate gate, 1 interleaved, 2 halves
  float activation_alpha = 1.0f;
  float activation_beta = 0.0f;
  float swiglu_limit = std::numeric_limits<float>::max();
  MoeActivation activation = MoeActivation::Relu;
  bool normalize_routing_weights = false;

  // Reads k, activation_type, normalize_routing_weights, swiglu_fusion and
  // the three activation floats; use_sparse_mixer (which must be 0) only
  // when `check_sparse_mixer`.
  static Result<MoeAttributes> from_node_impl(const tarnel_ir::Node& node, bool check_sparse_mixer);

  // fc1's output width: 2 * inter for a fused SwiGLU, else inter.
  // "{op}: fused SwiGLU FC1 width overflow for inter_size {inter}".
  static Result<uint64_t> checked_fc1_size(int64_t swiglu_fusion, MoeActivation activation, uint64_t inter,
                                           std::string_view op);

  bool fused_gate() const { return activation == MoeActivation::Swiglu && swiglu_fusion != 0; }
};

// "MoE: {message}".
EpError error(std::string_view message);

// The activation name mapped and the gating attributes checked.
Result<MoeActivation> validate_moe_activation_attributes(std::string_view activation_type, int64_t swiglu_fusion,
                                                          float alpha, float beta, float limit);

// Attribute readers: the value, the default when absent, or the "MoE: ..."
// kind message. bool_attr takes an Int of 0 or 1 (default 0).
Result<int64_t> int_attr(const tarnel_ir::Node& node, std::string_view name, int64_t fallback);
Result<float> float_attr(const tarnel_ir::Node& node, std::string_view name, float fallback);
Result<bool> bool_attr(const tarnel_ir::Node& node, std::string_view name);

}  // namespace tarnel_ep_cpu::kernels::moe
