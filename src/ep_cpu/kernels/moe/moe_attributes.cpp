/*
 * Turns a node's attributes into the checked MoeAttributes that the mixture-of-experts operators
 * share. Small typed readers fetch one attribute at a time; from_node_impl calls them in a fixed
 * order and then hands the activation name and gating values to
 * validate_moe_activation_attributes, which judges them together. The first failure ends the
 * parse, so a node with several bad attributes reports just the earliest. checked_fc1_size comes
 * into play later, once the inner width is known, and turns the fusion mode into fc1's output
 * width.
 */
#include "ep_cpu/kernels/moe/moe_attributes.h"

#include <cmath>

#include "ep_cpu/kernels/quantize/block_dequant.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::moe {

using tarnel_ir::cat;

EpError error(std::string_view message) { return EpError::execution(cat("MoE: ", message)); }

Result<int64_t> int_attr(const tarnel_ir::Node& node, std::string_view name, int64_t fallback) {
  const tarnel_ir::Attribute* a = node.attr(name);
  if (!a) return fallback;
  if (const int64_t* v = a->as_int()) return *v;
  return std::unexpected(error(cat("attribute ", name, " must be an integer")));
}

Result<float> float_attr(const tarnel_ir::Node& node, std::string_view name, float fallback) {
  const tarnel_ir::Attribute* a = node.attr(name);
  if (!a) return fallback;
  if (const float* v = a->as_float()) return *v;
  return std::unexpected(error(cat("attribute ", name, " must be a float")));
}

Result<bool> bool_attr(const tarnel_ir::Node& node, std::string_view name) {
  // Goes through int_attr, so a wrong kind gets that reader's message, while 2 or -1 is refused
  // here rather than taken as true.
  const int64_t v = TARNEL_TRY(int_attr(node, name, 0));
  if (v != 0 && v != 1) return std::unexpected(error(cat("attribute ", name, " must be 0 or 1, got ", v)));
  return v == 1;
}

Result<MoeActivation> validate_moe_activation_attributes(std::string_view activation_type, int64_t swiglu_fusion,
                                                          float alpha, float beta, float limit) {
  MoeActivation act;
  if (activation_type == "relu") {
    act = MoeActivation::Relu;
  } else if (activation_type == "gelu") {
    act = MoeActivation::Gelu;
  } else if (activation_type == "silu") {
    act = MoeActivation::Silu;
  } else if (activation_type == "swiglu") {
    act = MoeActivation::Swiglu;
  } else if (activation_type == "identity") {
    act = MoeActivation::Identity;
  } else {
    return std::unexpected(error(
        cat("unsupported activation_type '", activation_type, "' (supported: relu, gelu, silu, swiglu, identity)")));
  }
  // The cast folds both bounds into one comparison: -1 becomes 2^64 - 1 and fails along with 3 and
  // above.
  if (static_cast<uint64_t>(swiglu_fusion) >= 3) {
    return std::unexpected(error(cat("swiglu_fusion must be 0, 1, or 2, got ", swiglu_fusion)));
  }
  if (act != MoeActivation::Swiglu && swiglu_fusion != 0) {
    return std::unexpected(error("swiglu_fusion is only valid when activation_type='swiglu'"));
  }
  // Checked whatever the activation, so a NaN alpha is refused even on a relu node.
  for (auto [name, v] : {std::pair<std::string_view, float>{"activation_alpha", alpha}, {"activation_beta", beta}}) {
    if (!std::isfinite(v)) {
      return std::unexpected(error(cat("attribute ", name, " must be finite, got ", block_dequant::plain_decimal(v))));
    }
  }
  // Written as a negated comparison because NaN compares false with everything and would slip
  // through limit <= 0. The default, the largest finite float, passes.
  if (!(limit > 0.0f) || !std::isfinite(limit)) {
    return std::unexpected(
        error(cat("attribute swiglu_limit must be positive and finite, got ", block_dequant::plain_decimal(limit))));
  }
  return act;
}

Result<MoeAttributes> MoeAttributes::from_node_impl(const tarnel_ir::Node& node, bool check_sparse_mixer) {
  MoeAttributes a;
  a.k = TARNEL_TRY(int_attr(node, "k", 1));
  // Just the lower bound can be checked here; the number of experts comes from the router's shape
  // at call time.
  if (a.k <= 0) return std::unexpected(error(cat("k must be > 0, got ", a.k)));
  std::string activation = "relu";
  if (const tarnel_ir::Attribute* t = node.attr("activation_type")) {
    const auto text = t->as_str();
    if (!text) return std::unexpected(error("attribute activation_type must be a string"));
    activation = std::string(*text);
  }
  a.normalize_routing_weights = TARNEL_TRY(bool_attr(node, "normalize_routing_weights"));
  // The short circuit matters: without check_sparse_mixer the attribute isn't even read, so its
  // kind and value go unexamined.
  if (check_sparse_mixer && TARNEL_TRY(bool_attr(node, "use_sparse_mixer"))) {
    return std::unexpected(error("use_sparse_mixer=1 is unsupported by the Phase-1 CPU reference kernel"));
  }
  a.swiglu_fusion = TARNEL_TRY(int_attr(node, "swiglu_fusion", 0));
  a.activation_alpha = TARNEL_TRY(float_attr(node, "activation_alpha", 1.0f));
  a.activation_beta = TARNEL_TRY(float_attr(node, "activation_beta", 0.0f));
  a.swiglu_limit = TARNEL_TRY(float_attr(node, "swiglu_limit", std::numeric_limits<float>::max()));
  // Runs last since it needs the name and the four gating values together; an unknown activation
  // name is therefore reported after a malformed k or float.
  a.activation = TARNEL_TRY(validate_moe_activation_attributes(activation, a.swiglu_fusion, a.activation_alpha,
                                                               a.activation_beta, a.swiglu_limit));
  return a;
}

Result<uint64_t> MoeAttributes::checked_fc1_size(int64_t swiglu_fusion, MoeActivation activation, uint64_t inter,
                                                 std::string_view op) {
  if (activation != MoeActivation::Swiglu || swiglu_fusion == 0) return inter;
  // From 2^63 on, doubling would wrap around in 64 bits. The largest width accepted, 2^63 - 1,
  // gives 2^64 - 2; an ordinary 128 gives 256.
  if (inter >= (uint64_t{1} << 63)) {
    return std::unexpected(EpError::execution(cat(op, ": fused SwiGLU FC1 width overflow for inter_size ", inter)));
  }
  return 2 * inter;
}

}  // namespace tarnel_ep_cpu::kernels::moe
