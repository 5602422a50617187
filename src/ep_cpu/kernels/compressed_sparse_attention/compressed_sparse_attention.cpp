// Kernel creation and the entry shared by both ratios.
#include "ep_cpu/kernels/compressed_sparse_attention/compressed_sparse_attention.h"

#include <cmath>

#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::compressed_sparse_attention {

using tarnel_ir::cat;

// An absent attribute and one of another type share an error text; zero and negative values are
// reported with the value found.
Result<uint64_t> required_positive_int(const tarnel_ir::Node& node, std::string_view name) {
  const tarnel_ir::Attribute* a = node.attr(name);
  if (a == nullptr || a->as_int() == nullptr) return fail(cat("missing required integer attribute ", name));
  if (*a->as_int() <= 0) return fail(cat(name, " must be positive, got ", *a->as_int()));
  return static_cast<uint64_t>(*a->as_int());
}

// Absence and an explicit 0 give the same result, so callers cannot tell them apart. read_config
// relies on this when it demands zeros at ratio 128 and positive values at ratio 4.
Result<uint64_t> optional_nonnegative_int(const tarnel_ir::Node& node, std::string_view name) {
  const tarnel_ir::Attribute* a = node.attr(name);
  if (a == nullptr) return 0;
  if (a->as_int() == nullptr) return fail(cat("attribute ", name, " must be an integer"));
  if (*a->as_int() < 0) return fail(cat(name, " must be non-negative, got ", *a->as_int()));
  return static_cast<uint64_t>(*a->as_int());
}

// Accepts an absent attribute or the integer 1 and nothing else, so a node asking for another
// causal mode or layout version is refused.
Result<void> require_int_attr(const tarnel_ir::Node& node, std::string_view name) {
  const tarnel_ir::Attribute* a = node.attr(name);
  if (a == nullptr) return {};
  if (a->as_int() == nullptr) return fail(cat("attribute ", name, " must be an integer"));
  if (*a->as_int() != 1) return fail(cat(name, " must be 1, got ", *a->as_int()));
  return {};
}

// Expects a ratio already known to be 4 or 128, since everything but 4 takes the second path.
// Ratio 4 reports its mismatches as plain failures, ratio 128 as unsupported.
Result<void> validate_ratio_specific_v1_schema(const tarnel_ir::Node& node, uint64_t ratio) {
  const size_t inputs = node.inputs.size(), outputs = node.outputs.size();
  if (ratio == 4) {
    // The size test guards the indexing up to slot 18. Input 19 is optional and not looked at
    // here.
    bool all = inputs >= 19;
    for (size_t i = 11; all && i <= 18; ++i) all = node.inputs[i].has_value();
    if (!all) return fail("ratio-4 requires all eight positional index inputs (11..=18)");
    if (outputs != 5 && outputs != 6) return fail(cat("ratio-4 requires 5 or 6 outputs, got ", outputs));
    return {};
  }
  // Omitted entries are accepted, so a ratio-128 node can leave slots 11 to 18 empty and still
  // supply input 19.
  for (size_t i = 11; i <= 18 && i < inputs; ++i) {
    if (node.inputs[i]) {
      return std::unexpected(
          unsupported("ratio-4-only inputs (11..=18) are not supported by the ratio-128 stateful path"));
    }
  }
  if (outputs != 3) return std::unexpected(unsupported(cat("ratio-128 supports exactly 3 outputs, got ", outputs)));
  return {};
}

namespace {

// The fallback covers absence only; an attribute that is present but not a string is an error. The
// result is a view, not a copy.
Result<std::string_view> string_attr(const tarnel_ir::Node& node, std::string_view name, std::string_view fallback) {
  const tarnel_ir::Attribute* a = node.attr(name);
  if (a == nullptr) return fallback;
  const std::optional<std::string_view> text = a->as_str();
  if (!text) return fail(cat("attribute ", name, " must be a UTF-8 string"));
  return *text;
}

// Builds the configuration in dependency order: the counts come first so that slots 0 to 10 can be
// indexed, and the ratio is confirmed before the checks that branch on it. The first violation
// ends the reading and is returned.
Result<CsaConfig> read_config(const tarnel_ir::Node& node) {
  const size_t inputs = node.inputs.size(), outputs = node.outputs.size();
  if (inputs < 11 || inputs > 20) return fail(cat("frozen v1 requires 11..=20 positional inputs, got ", inputs));
  if (outputs < 3 || outputs > 6) return fail(cat("frozen v1 requires 3..=6 outputs, got ", outputs));
  for (size_t i = 0; i <= 10; ++i) {
    if (!node.inputs[i]) return fail(cat("required frozen-v1 input ", i, " ('", kInputNames[i], "') is omitted"));
  }
  CsaConfig c;
  c.num_heads = TARNEL_TRY(required_positive_int(node, "num_heads"));
  c.head_dim = TARNEL_TRY(required_positive_int(node, "head_dim"));
  c.qk_rope_head_dim = TARNEL_TRY(optional_nonnegative_int(node, "qk_rope_head_dim"));
  // An absent qk_rope_head_dim reads as 0 and passes.
  if (c.qk_rope_head_dim > c.head_dim) {
    return fail(cat("qk_rope_head_dim ", c.qk_rope_head_dim, " exceeds head_dim ", c.head_dim));
  }
  c.compression_ratio = TARNEL_TRY(required_positive_int(node, "compression_ratio"));
  if (c.compression_ratio != 4 && c.compression_ratio != 128) {
    return fail(cat("compression_ratio must be exactly 4 or 128, got ", c.compression_ratio));
  }
  TARNEL_TRY(validate_ratio_specific_v1_schema(node, c.compression_ratio));
  c.index_num_heads = TARNEL_TRY(optional_nonnegative_int(node, "index_num_heads"));
  c.index_head_dim = TARNEL_TRY(optional_nonnegative_int(node, "index_head_dim"));
  c.index_topk = TARNEL_TRY(optional_nonnegative_int(node, "index_topk"));
  // The index attributes are all zero or all positive, depending on the ratio. At ratio 128 a lone
  // index_topk=8 is refused, and at ratio 4 so is leaving out any of the three.
  if (c.compression_ratio == 128 && (c.index_num_heads || c.index_head_dim || c.index_topk)) {
    return fail("ratio-128 requires index_num_heads=index_head_dim=index_topk=0");
  }
  if (c.compression_ratio == 4 && (!c.index_num_heads || !c.index_head_dim || !c.index_topk)) {
    return fail("ratio-4 requires positive index_num_heads, index_head_dim, and index_topk");
  }
  for (std::string_view name : {"causal", "cache_layout_version", "index_layout_version"}) {
    TARNEL_TRY(require_int_attr(node, name));
  }
  const std::string_view sink = TARNEL_TRY(string_attr(node, "sink_mode", "logit_only"));
  if (sink != "logit_only") {
    return std::unexpected(unsupported(
        cat("sink_mode='", sink,
            "' is unsupported for the learned per-head logit input `head_sink`; v1 requires 'logit_only'. Metadata "
            "`sink_tokens` configures retained prefix tokens and is unrelated")));
  }
  const std::string_view format = TARNEL_TRY(string_attr(node, "cache_format", "f32"));
  c.cache_format = TARNEL_TRY(parse_cache_format(format));
  // A scale that is absent or not a float becomes 0, the value AttentionArgs reads as 1/sqrt(D).
  const tarnel_ir::Attribute* s = node.attr("scale");
  c.scale = s && s->as_float() ? *s->as_float() : 0.0f;
  // isfinite also rejects NaN, which the comparison with 0 alone would let through.
  if (!std::isfinite(c.scale) || c.scale < 0.0f) return fail("scale must be finite and non-negative");
  return c;
}

}  // namespace

// The decision rests on the node's attributes and its input and output lists; the shapes play no
// part. A kernel is made only after read_config succeeds.
Result<std::unique_ptr<tarnel_ep_api::Kernel>> CompressedSparseAttentionFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>) const {
  const CsaConfig c = TARNEL_TRY(read_config(node));
  return std::make_unique<StatefulCompressedSparseAttentionKernel>(c);
}

// The counts are tested again because these spans come with the call, and the loop below indexes
// the first 11 inputs. A null data pointer counts as an absent input. Inputs from 11 on are not
// examined here but passed on to the path of the ratio.
Result<void> StatefulCompressedSparseAttentionKernel::execute(std::span<const TensorView> inputs,
                                                              std::span<const TensorMut> outputs) const {
  if (inputs.size() < 11 || inputs.size() > 20) {
    return fail(cat("frozen v1 requires 11..=20 positional inputs, got ", inputs.size()));
  }
  if (outputs.size() < 3 || outputs.size() > 6) return fail(cat("frozen v1 requires 3..=6 outputs, got ", outputs.size()));
  for (size_t i = 0; i <= 10; ++i) {
    if (inputs[i].data == nullptr) {
      return fail(cat("required frozen-v1 input ", i, " ('", kInputNames[i], "') is absent"));
    }
  }
  // create admits only ratios 4 and 128, so whatever is not 4 here is 128.
  if (config_.compression_ratio == 4) return execute_ratio4(inputs, outputs);
  return execute_ratio128(inputs, outputs);
}

}  // namespace tarnel_ep_cpu::kernels::compressed_sparse_attention
