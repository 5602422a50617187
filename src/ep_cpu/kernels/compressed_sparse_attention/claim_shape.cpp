/*
 * Turns a node's attributes and possibly symbolic shapes into either acceptance or a reason text.
 * require_fixed_claim_contract builds on required_claim_attr and passes its reason on, while
 * require_claim_shape compares one input with a list of axis requirements. Checking stops at the
 * first mismatch, so the order of the tests decides which text is reported.
 */
#include "ep_cpu/kernels/compressed_sparse_attention/claim_shape.h"

#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::compressed_sparse_attention {

using tarnel_ir::cat;
using tarnel_ir::Dim;

std::expected<uint64_t, tarnel_ep_api::ClaimDecision::Unsupported> required_claim_attr(const tarnel_ir::Node& node,
                                                                                     std::string_view name) {
  const tarnel_ir::Attribute* a = node.attr(name);
  // A missing attribute and one of another type both leave v null and share the reason given for
  // negative values.
  const int64_t* v = a ? a->as_int() : nullptr;
  if (v == nullptr || *v < 0)
    return std::unexpected(
        tarnel_ep_api::ClaimDecision::Unsupported{cat("missing or invalid integer attribute '", name, "'")});
  return static_cast<uint64_t>(*v);
}

std::optional<std::string> require_fixed_claim_contract(const tarnel_ir::Node& node, uint64_t ratio) {
  auto head_dim = required_claim_attr(node, "head_dim");
  if (!head_dim) return head_dim.error().reason;
  if (*head_dim != 512) return cat("ratio-", ratio, " requires head_dim=512");
  const tarnel_ir::Attribute* rope = node.attr("qk_rope_head_dim");
  // The type test has to precede the dereference on the next line; an absent attribute passes it
  // and is declined there.
  if (rope != nullptr && rope->as_int() == nullptr) return std::string("qk_rope_head_dim must be an integer");
  if (rope == nullptr || *rope->as_int() != 64) return cat("ratio-", ratio, " requires qk_rope_head_dim=64");
  return std::nullopt;
}

std::optional<std::string> require_claim_shape(std::span<const std::vector<Dim>> shapes, size_t position,
                                               std::string_view name, std::span<const ClaimShapeAxis> axes) {
  const std::vector<Dim>& dims = shapes[position];
  if (dims.size() != axes.size()) {
    return cat("input ", position, " ('", name, "') rank ", dims.size(), " unsupported; expected ", axes.size());
  }
  for (size_t i = 0; i < axes.size(); ++i) {
    const std::optional<uint64_t> e = dims[i].as_static();
    if (!e) continue;
    const ClaimShapeAxis& ax = axes[i];
    std::optional<uint64_t> required;
    switch (ax.kind) {
      case ClaimShapeAxis::Kind::Any:
        break;
      case ClaimShapeAxis::Kind::Nonzero:
        if (*e == 0) return cat("input ", position, " ('", name, "') axis ", i, " must be nonzero");
        break;
      case ClaimShapeAxis::Kind::Exact:
        required = ax.extent;
        break;
      case ClaimShapeAxis::Kind::SameAs:
        // A reference to an input or axis that shapes does not have leaves required empty, as a
        // symbolic extent does, and then nothing is compared. With static extents 2 here and 3
        // there, the text reads "is 2; expected 3".
        if (ax.input < shapes.size() && ax.axis < shapes[ax.input].size()) {
          required = shapes[ax.input][ax.axis].as_static();
        }
        break;
    }
    if (required && *e != *required) {
      return cat("input ", position, " ('", name, "') axis ", i, " is ", *e, "; expected ", *required);
    }
  }
  return std::nullopt;
}

}  // namespace tarnel_ep_cpu::kernels::compressed_sparse_attention
