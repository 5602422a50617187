/*
 * Checks a mixture-of-experts node and runs it on packed expert weights. validate_metadata turns
 * the node's attributes into settings, both for the claim check, which adds the static shapes, and
 * for the factory, which builds a kernel from them. Each execute call validates the actual views
 * first, since the later steps index by the sizes found there. It then groups rows by expert,
 * expands that expert's projections through the kernel's cache, runs them on the gathered rows and
 * adds the weighted results back to the output rows.
 */
#include "ep_cpu/kernels/moe/block_quantized_moe.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/moe/expert_ffn.h"
#include "ep_cpu/kernels/moe/routing.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::block_quantized_moe {

namespace {

using tarnel_ir::cat;
using tarnel_ir::list_text;

// validate_metadata refuses a node with an attribute outside this list, so a newly supported
// attribute needs an entry here as well as its parsing.
constexpr std::string_view kAttributeNames[] = {"k",
                                                "activation_type",
                                                "activation_alpha",
                                                "activation_beta",
                                                "swiglu_fusion",
                                                "swiglu_limit",
                                                "normalize_routing_weights",
                                                "block_layout_version",
                                                "fc1_format",
                                                "fc2_format",
                                                "fc3_format"};

// An optional input can be left out in two ways, by a shorter input list or by an empty slot, and
// both count as not wired.
bool wired(const tarnel_ir::Node& node, size_t input) {
  return input < node.inputs.size() && node.inputs[input].has_value();
}

// The runtime counterpart of wired: here an absent input is one past the end or a view with null
// data.
bool present(std::span<const TensorView> views, size_t input) {
  return input < views.size() && views[input].data != nullptr;
}

std::string input_name(size_t input) { return cat("input ", input, " ('", kInputNames[input], "')"); }

}  // namespace

// Reduces the attributes to what the claim checks need, with the activation as two flags. The
// values are positional, so their order must follow the fields of ShapeAttributes.
ShapeAttributes shape_attributes(const moe::MoeAttributes& a) {
  return {a.k, a.swiglu_fusion, a.activation == moe::MoeActivation::Silu, a.activation == moe::MoeActivation::Swiglu};
}

// Without claim data only the attributes and the fc3 wiring are checked. The factory and the claim
// check both come through here, so the two apply the same attribute rules. The first violation
// found is the one returned.
Result<BlockQuantizedMoEMetadata> validate_metadata(const tarnel_ir::Node& node, std::optional<ClaimData> claim) {
  // Sorted, so that the name reported is the same on every run.
  std::set<std::string_view> names;
  for (const auto& [name, value] : node.attributes) names.insert(name);
  for (std::string_view name : names) {
    if (std::find(std::begin(kAttributeNames), std::end(kAttributeNames), name) == std::end(kAttributeNames)) {
      return std::unexpected(error(cat("attribute '", name, "' is not part of the BlockQuantizedMoE ABI")));
    }
  }
  BlockQuantizedMoEMetadata m{TARNEL_TRY(moe::MoeAttributes::from_node_impl(node, false)), {}};
  // A missing version is accepted; a version that is given must be the integer 1.
  if (const tarnel_ir::Attribute* v = node.attr("block_layout_version")) {
    if (v->as_int() == nullptr) {
      return std::unexpected(error("attribute 'block_layout_version' must be an integer"));
    }
    if (*v->as_int() != 1) {
      return std::unexpected(error(cat("block_layout_version must be 1, got ", *v->as_int())));
    }
  }
  m.formats.fc1 = TARNEL_TRY(parse_format_attr(node, "fc1_format"));
  m.formats.fc2 = TARNEL_TRY(parse_format_attr(node, "fc2_format"));
  // Format and weight must come as a pair, and either one alone is refused. The format text is
  // parsed before the pairing test, so an unreadable format is reported even when the weight is
  // not wired.
  const bool fc3_wired = wired(node, 6);
  if (const tarnel_ir::Attribute* f = node.attr("fc3_format")) {
    const auto text = f->as_str();
    if (!text) return std::unexpected(error("attribute 'fc3_format' must be a UTF-8 string"));
    m.formats.fc3 = TARNEL_TRY(BlockFormat::parse(*text));
    if (!fc3_wired) return std::unexpected(error("fc3_format is only valid when fc3_experts_weights is wired"));
  } else if (fc3_wired) {
    return std::unexpected(error("fc3_experts_weights is wired but the required fc3_format attribute is missing"));
  }
  // This has to come last because the static checks use the parsed attributes and formats.
  if (claim) {
    if (auto why =
            validate_claim_metadata(node, claim->shapes, claim->dtypes, shape_attributes(m.attributes), m.formats)) {
      return std::unexpected(error(*why));
    }
  }
  return m;
}

std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node, ClaimShapes shapes,
                                              std::span<const DataType> dtypes) {
  auto m = validate_metadata(node, ClaimData{shapes, dtypes});
  if (!m) return m.error().message();
  return std::nullopt;
}

// With 8 experts, input width 64, output width 128 and blocks of 32 elements in 20 bytes, dims
// must be [8, 128, 2, 20]. The remainder is tested first because the division would hide it: width
// 70 also gives 2 blocks, with 6 elements left uncovered.
Result<void> validate_packed_shape(size_t input, std::span<const uint64_t> dims, const ProjectionLayout& layout) {
  const uint64_t v = layout.format.values_per_block();
  if (layout.input_width % v != 0) {
    return std::unexpected(
        error(cat(input_name(input), " has input width ", layout.input_width, " with a partial ",
                  layout.format.display_name(), " block tail; full blocks of ", v, " elements are required")));
  }
  const std::vector<uint64_t> expected{layout.experts, layout.output_width, layout.input_width / v,
                                       layout.format.block_bytes()};
  if (!std::ranges::equal(dims, expected)) {
    return std::unexpected(
        error(cat(input_name(input), " must have shape ", list_text(expected), ", got ", list_text(dims))));
  }
  return {};
}

// Surplus flags are ignored, and inputs without a flag keep their current value, which starts as
// false. execute passes the flags of the three weight inputs to the dense cache.
void BlockQuantizedMoEKernel::set_constant_inputs(const std::vector<bool>& flags) {
  for (size_t i = 0; i < std::min(flags.size(), constant_.size()); ++i) constant_[i] = flags[i];
}

// Derives the sizes execute works with and checks each input against them. The caller must already
// have made sure that inputs 0, 1, 2 and 4 are present, since their dims are read without a test.
// Ranks are checked before axes are indexed, and the sizes found early are the expected values of
// the later checks.
Result<RuntimeShapes> BlockQuantizedMoEKernel::validate_runtime_shapes(std::span<const TensorView> inputs,
                                                                       std::span<const uint64_t> output_dims) const {
  const size_t n = inputs.size();
  const std::span<const uint64_t> x = inputs[0].dims;
  if (x.size() != 2 && x.size() != 3) {
    return std::unexpected(error(cat("input must be [rows,H] or [B,S,H], got ", list_text(x))));
  }
  if (!std::ranges::equal(output_dims, x)) {
    return std::unexpected(
        error(cat("output shape ", list_text(output_dims), " must equal input shape ", list_text(x))));
  }
  RuntimeShapes s;
  // All axes but the last are flattened into rows: [2, 5, 64] gives 10 rows of hidden size 64, the
  // same as [10, 64].
  s.rows = TARNEL_TRY(checked_product(x.first(x.size() - 1), "input rows"));
  s.hidden = x.back();
  const std::span<const uint64_t> logits = inputs[1].dims;
  TARNEL_TRY(require_exact_rank(1, logits, 2));
  if (logits[0] != s.rows) {
    return std::unexpected(error(cat("router_logits rows ", logits[0], " must equal flattened input rows ", s.rows)));
  }
  s.experts = logits[1];
  // The cast turns a negative k into a huge number, so this comparison refuses it as well.
  if (static_cast<uint64_t>(attributes_.k) > s.experts) {
    return std::unexpected(
        error(cat("requires 0 < k <= num_experts, got k=", attributes_.k, " and num_experts=", s.experts)));
  }
  const std::span<const uint64_t> fc1 = inputs[2].dims;
  const std::span<const uint64_t> fc2 = inputs[4].dims;
  TARNEL_TRY(require_exact_rank(2, fc1, 4));
  TARNEL_TRY(require_exact_rank(4, fc2, 4));
  if (fc1[0] != s.experts || fc2[0] != s.experts) {
    return std::unexpected(error(cat("expert weight counts must equal router num_experts ", s.experts)));
  }
  if (fc2[1] != s.hidden) {
    return std::unexpected(
        error(cat("fc2_experts_weights must start [experts=", s.experts, ", H=", s.hidden, "], got ", list_text(fc2))));
  }
  // A fused SwiGLU fc1 yields gate and value together, so fc2 takes half of its width: fc1_out 256
  // gives inter 128. Without fusion inter is fc1_out itself. The evenness test keeps the halving
  // from dropping a column.
  s.fc1_out = fc1[1];
  s.inter = s.fc1_out;
  if (attributes_.swiglu_fusion != 0) {
    if (s.fc1_out % 2 != 0) return std::unexpected(error(cat("fused SwiGLU fc1_out must be even, got ", s.fc1_out)));
    s.inter = s.fc1_out / 2;
  }
  if (s.inter == 0) return std::unexpected(error("inferred inter dimension must be non-zero"));
  // The layout lists input width before output width. fc1 maps hidden to fc1_out and fc2 maps
  // inter back to hidden.
  TARNEL_TRY(validate_packed_shape(2, fc1, {s.hidden, s.fc1_out, s.experts, formats_.fc1}));
  TARNEL_TRY(validate_packed_shape(4, fc2, {s.inter, s.hidden, s.experts, formats_.fc2}));
  TARNEL_TRY(validate_bias(inputs, 3, s.experts, s.fc1_out));
  TARNEL_TRY(validate_bias(inputs, 5, s.experts, s.hidden));
  const bool has_fc3 = n >= 7 && present(inputs, 6);
  // The format was fixed when the kernel was created, while presence belongs to this call's views.
  // They must agree because the format is dereferenced below, and again in execute, whenever fc3
  // is present.
  if (formats_.fc3.has_value() != has_fc3) {
    return std::unexpected(error("fc3_format must be present exactly when fc3_experts_weights is wired"));
  }
  const moe::MoeActivation act = attributes_.activation;
  // Unfused swiglu needs fc3, silu with swiglu_fusion 0 may have it, and other combinations must
  // not.
  const bool unfused_swiglu = act == moe::MoeActivation::Swiglu && attributes_.swiglu_fusion == 0;
  if (unfused_swiglu && !has_fc3) {
    return std::unexpected(error("unfused swiglu requires input 6 fc3_experts_weights"));
  }
  if (has_fc3 && !unfused_swiglu && !(act == moe::MoeActivation::Silu && attributes_.swiglu_fusion == 0)) {
    return std::unexpected(error("fc3_experts_weights is only valid for unfused swiglu or silu gated-GLU"));
  }
  // fc3 takes the same input as fc1, so it maps hidden to inter, and its bias is [experts, inter].
  if (has_fc3) {
    TARNEL_TRY(validate_packed_shape(6, inputs[6].dims, {s.hidden, s.inter, s.experts, *formats_.fc3}));
    TARNEL_TRY(validate_bias(inputs, 7, s.experts, s.inter));
  } else if (n >= 8 && present(inputs, 7)) {
    return std::unexpected(error("fc3_experts_bias requires fc3_experts_weights"));
  }
  if (n == 9 && present(inputs, 8)) {
    const std::span<const uint64_t> rw = inputs[8].dims;
    if (rw.size() != 2 || rw[0] != s.rows || rw[1] != s.experts) {
      return std::unexpected(
          error(cat("router_weights must have shape [", s.rows, ", ", s.experts, "], got ", list_text(rw))));
    }
  }
  return s;
}

// Failures up to the last expert return before anything is written to the output, because results
// are collected in a local buffer first.
Result<void> BlockQuantizedMoEKernel::execute(std::span<const TensorView> inputs,
                                              std::span<const TensorMut> outputs) const {
  const size_t n = inputs.size();
  if (n < 5 || n > 9) {
    return std::unexpected(EpError::execution(cat("BlockQuantizedMoE: expected 5..=9 inputs, got ", n)));
  }
  if (outputs.empty()) {
    return std::unexpected(EpError::execution("BlockQuantizedMoE: expected at least 1 output(s), got 0"));
  }
  // These checks must precede validate_runtime_shapes, which reads the dims of these four inputs
  // without asking whether they exist.
  for (size_t i : {0, 1, 2, 4}) {
    if (!present(inputs, i))
      return std::unexpected(error(cat("required input ", i, " ('", kInputNames[i], "') is absent")));
  }
  for (size_t i : {0, 1, 2, 4}) TARNEL_TRY(require_dtype(i, inputs[i], kInputTypes[i]));
  for (size_t i : {3, 5, 7, 8, 6}) {
    if (present(inputs, i)) TARNEL_TRY(require_dtype(i, inputs[i], kInputTypes[i]));
  }
  const TensorMut& out_view = outputs[0];
  if (out_view.dtype != DataType::Float32) {
    return std::unexpected(error(cat("output dtype ", out_view.dtype, " unsupported; expected Float32")));
  }
  const RuntimeShapes s = TARNEL_TRY(validate_runtime_shapes(inputs, out_view.dims));
  const std::vector<float> x = TARNEL_TRY(to_dense_f32(inputs[0]));
  const std::vector<float> logits = TARNEL_TRY(to_dense_f32(inputs[1]));
  const std::optional<std::vector<float>> router_weights = TARNEL_TRY(optional_dense(inputs, 8));
  const std::optional<std::vector<float>> b1 = TARNEL_TRY(optional_dense(inputs, 3));
  const std::optional<std::vector<float>> b2 = TARNEL_TRY(optional_dense(inputs, 5));
  const std::optional<std::vector<float>> b3 = TARNEL_TRY(optional_dense(inputs, 7));

  const uint64_t e_count = s.experts, h = s.hidden;
  // Maps each expert to its rows and their weights. If row 0 picks experts 1 and 3 and row 1 picks
  // 0 and 3, expert 3 gets rows 0 and 1 and runs once for both. The map's key order also fixes the
  // order of the float additions into an output row, which keeps the sums repeatable.
  std::map<uint64_t, std::vector<std::pair<uint64_t, float>>> routes;
  for (uint64_t r = 0; r < s.rows; ++r) {
    std::optional<std::span<const float>> rw;
    if (router_weights) rw = std::span<const float>(*router_weights).subspan(r * e_count, e_count);
    std::vector<moe::RoutedExpert> pairs =
        moe::routing_weights(std::span<const float>(logits).subspan(r * e_count, e_count), rw,
                             static_cast<uint64_t>(attributes_.k), attributes_.normalize_routing_weights);
    std::ranges::sort(pairs, {}, &moe::RoutedExpert::expert);
    for (const moe::RoutedExpert& p : pairs) routes[p.expert].emplace_back(r, p.weight);
  }

  // Starts at zero because the experts add into it.
  std::vector<float> out(s.rows * h, 0.0f);
  const bool has_fc3 = n >= 7 && present(inputs, 6);
  // A bias is stored as [experts, width], so expert e owns the width values from e x width on. A
  // missing bias stays an empty optional.
  auto slice = [](const std::optional<std::vector<float>>& bias, uint64_t e, uint64_t width) -> moe::OptionalWeights {
    if (!bias) return std::nullopt;
    return std::span<const float>(*bias).subspan(e * width, width);
  };
  // An expert that no row picked has no entry, so its weights are not expanded.
  for (const auto& [e, assigned] : routes) {
    // Unlike ProjectionLayout, these calls take the output width before the input width. The
    // handles must live to the end of the iteration, since the spans given to run_expert_grouped
    // point into them.
    const DenseWeight w1 =
        TARNEL_TRY(dense_.dequantize_expert_cached(constant_[2], 1, inputs[2], e, s.fc1_out, h, e_count, formats_.fc1));
    const DenseWeight w2 =
        TARNEL_TRY(dense_.dequantize_expert_cached(constant_[4], 2, inputs[4], e, h, s.inter, e_count, formats_.fc2));
    DenseWeight w3;
    if (has_fc3) {
      w3 = TARNEL_TRY(
          dense_.dequantize_expert_cached(constant_[6], 3, inputs[6], e, s.inter, h, e_count, *formats_.fc3));
    }
    const uint64_t m = assigned.size();
    // Gathers the assigned rows into one contiguous batch. With h = 4 and rows 2 and 5 assigned, x
    // elements 8 to 11 and 20 to 23 become xs 0 to 7. Row j of the result belongs to assigned[j]
    // in the same way.
    std::vector<float> xs(m * h);
    for (uint64_t j = 0; j < m; ++j) {
      std::copy_n(x.begin() + static_cast<ptrdiff_t>(assigned[j].first * h), h,
                  xs.begin() + static_cast<ptrdiff_t>(j * h));
    }
    moe::OptionalWeights w3_span;
    if (w3) w3_span = std::span<const float>(w3->data(), w3->size());
    const std::vector<float> y = TARNEL_TRY(
        moe::run_expert_grouped(xs, m, std::span<const float>(w1->data(), w1->size()), slice(b1, e, s.fc1_out),
                                std::span<const float>(w2->data(), w2->size()), slice(b2, e, h), w3_span,
                                slice(b3, e, s.inter), s.fc1_out, h, s.inter, attributes_));
    // Scatters the batch back: result row j is scaled by its routing weight and added to the
    // output row it came from, which may already hold the share of a lower-numbered expert.
    for (uint64_t j = 0; j < m; ++j) {
      const auto [r, weight] = assigned[j];
      float* dst = out.data() + r * h;
      const float* src = y.data() + j * h;
      for (uint64_t c = 0; c < h; ++c) {
        const float contribution = src[c] * weight;
        dst[c] = dst[c] + contribution;
      }
    }
  }
  return write_dense_f32(out_view, out);
}

// The input shapes are not used here; execute validates the real ones on each call.
Result<std::unique_ptr<tarnel_ep_api::Kernel>> BlockQuantizedMoEFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>) const {
  const BlockQuantizedMoEMetadata m = TARNEL_TRY(validate_metadata(node, std::nullopt));
  return std::make_unique<BlockQuantizedMoEKernel>(m);
}

}  // namespace tarnel_ep_cpu::kernels::block_quantized_moe
