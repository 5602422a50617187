/*
 * Parses QMoE's attributes, refuses nodes the kernel can't run and checks a call's tensors before
 * the expert networks run. unsupported_reason judges a node by its attributes, wiring and stated
 * types; QMoEFactory::create parses the attributes again and builds the kernel. On each call,
 * execute runs validate, which derives the sizes and gathers dense values and quantized experts in
 * a ValidatedCall, then run, which computes from that. The gating rule is written in both
 * unsupported_reason and validate, and the two must agree, or a claimed node would fail when it is
 * called.
 */
#include "ep_cpu/kernels/moe/qmoe.h"

#include <bit>

#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/moe/qmoe_checks.h"
#include "ir/env_vars.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::qmoe {

using moe::MoeActivation;
using tarnel_ir::cat;

namespace {

// Indexed by input position, in step with kTypes below: a new position needs an entry in both.
// Positions from 15 on have no name, so messages about them print the number.
constexpr const char* kNames[] = {
    "input",           "router_probs",     "fc1_experts_weights", "fc1_scales",          "fc1_experts_bias",
    "fc2_experts_weights", "fc2_scales",   "fc2_experts_bias",    "fc3_experts_weights", "fc3_scales",
    "fc3_experts_bias", "fc1_zero_points", "fc2_zero_points",     "fc3_zero_points",     "router_weights",
};

// Element type each input position must have (positions 15 and up must be
// absent).
constexpr DataType kTypes[] = {
    DataType::Float32, DataType::Float32, DataType::Uint8, DataType::Float32, DataType::Float32,
    DataType::Uint8,   DataType::Float32, DataType::Float32, DataType::Uint8, DataType::Float32,
    DataType::Float32, DataType::Uint8,   DataType::Uint8,   DataType::Uint8, DataType::Float32,
};

}  // namespace

Result<QuantizedMoeAttributes> quantized_moe_attributes(const tarnel_ir::Node& node) {
  QuantizedMoeAttributes a;
  a.moe = TARNEL_TRY(MoeAttributes::from_node_impl(node, true));
  a.expert_weight_bits = TARNEL_TRY(int_attr(node, "expert_weight_bits", 4));
  const int64_t bits = a.expert_weight_bits;
  // Among powers of two, the mask keeps those below 16: 8 & 15 is 8, but 16 & 15 is 0. The
  // single-bit test drops values such as 3 and 6.
  if (!(bits > 0 && std::has_single_bit(static_cast<uint64_t>(bits)) && (bits & 15) != 0)) {
    return std::unexpected(error(cat("expert_weight_bits must be one of {1, 2, 4, 8}, got ", bits)));
  }
  a.block_size = TARNEL_TRY(int_attr(node, "block_size", 0));
  // The fallback of 0 fails this test, which makes block_size mandatory. The lower bound also
  // stops negative values before the cast, where the smallest int64 would become 2^63 and pass as
  // a power of two.
  if (a.block_size < 16 || !std::has_single_bit(static_cast<uint64_t>(a.block_size))) {
    return std::unexpected(error(cat("block_size must be a power of two and at least 16, got ", a.block_size)));
  }
  // An absent quant_type is accepted and means the same as "int".
  if (const tarnel_ir::Attribute* q = node.attr("quant_type")) {
    const auto text = q->as_str();
    if (!text) return std::unexpected(error("attribute quant_type must be a string"));
    if (*text != "int") {
      return std::unexpected(error(
          cat("quant_type='", *text, "' is unsupported; this kernel implements integer affine QMoE only")));
    }
  }
  return a;
}

std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node, std::span<const DataType> input_types) {
  auto a = quantized_moe_attributes(node);
  if (!a) return a.error().message();
  // Wiring every call would refuse: the FP4/FP8 inputs, and projections the
  // activation has no use for (or lacks).
  auto wired = [&](size_t p) { return p < node.inputs.size() && node.inputs[p].has_value(); };
  for (size_t p = 15; p < node.inputs.size(); ++p) {
    if (wired(p)) {
      return error(cat("input ", p, " is only used by FP4/FP8 QMoE modes, which are unsupported by this integer kernel"))
          .message();
    }
  }
  const MoeAttributes& m = a->moe;
  // The two activations gate differently: silu is gated just when fc3 weights are wired and is
  // plain otherwise, while swiglu with fusion 0 needs them. A missing input 8 below can thus only
  // come from swiglu.
  const bool gated = (m.activation == MoeActivation::Silu && wired(8)) ||
                     (m.activation == MoeActivation::Swiglu && m.swiglu_fusion == 0);
  if (gated && !wired(8)) return error("unfused swiglu requires input 8 fc3_experts_weights").message();
  if (gated && !wired(9)) return error("fc3_experts_weights requires input 9 fc3_scales").message();
  if (!gated) {
    // Covers fc3's weights, scales, bias and zero points. When gated, the last two remain
    // optional, so their absence isn't tested above.
    for (size_t p : {8, 9, 10, 13}) {
      if (wired(p)) return error(cat(kNames[p], " is only valid for unfused swiglu or silu gated-GLU")).message();
    }
  }
  // The kernel refuses other element types at run time, and a claimed node
  // cannot be handed back then; Float16 activations stay with the host.
  for (size_t p = 0; p < input_types.size() && p < std::size(kTypes); ++p) {
    const DataType t = input_types[p];
    // Undefined means the graph doesn't state the type. Such an input passes here and is checked
    // by validate when the tensor arrives.
    if (t == DataType::Undefined || t == kTypes[p]) continue;
    if (p < node.inputs.size() && !node.inputs[p]) continue;
    return cat("QMoE: ", kNames[p], " requires ", kTypes[p], ", got ", t);
  }
  return std::nullopt;
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> QMoEFactory::create(const tarnel_ir::Node& node,
                                                                   std::span<const std::vector<int64_t>>) const {
  const QuantizedMoeAttributes a = TARNEL_TRY(quantized_moe_attributes(node));
  // Both switches are read once per kernel and stored in it, so changing the environment later
  // affects just the kernels created afterwards.
  const bool weight_offload = tarnel_ir::env::on(tarnel_ir::env::kWeightOffload);
  const bool prefetch = tarnel_ir::env::on(tarnel_ir::env::kWeightOffloadPrefetch);
  return std::make_unique<QMoEKernel>(a, host_cache_, node.id.value, weight_offload,
                                      prefetch);
}

Result<ValidatedCall> QMoEKernel::validate(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  const size_t n = inputs.size();
  // Seven is the least because the last required input, fc2_scales, sits at position 6. Optional
  // inputs before it, such as the fc1 bias at 4, still take up a slot when absent.
  if (n < 7 || n > 21) return std::unexpected(EpError::execution(cat("QMoE: expected 7..=21 inputs, got ", n)));
  if (outputs.empty()) return std::unexpected(EpError::execution("QMoE: expected at least 1 output(s), got 0"));
  // Presence is settled for the whole required set first, so the type checks and the shape reads
  // further down can index these inputs directly.
  for (size_t p : {0, 1, 2, 3, 5, 6}) {
    if (!present(inputs, p)) return std::unexpected(error(cat("required input ", p, " ('", kNames[p], "') is absent")));
  }
  for (size_t p : {0, 1, 2, 3, 5, 6}) TARNEL_TRY(require_dtype(kNames[p], inputs[p], kTypes[p]));
  const TensorMut& out = outputs[0];
  if (out.dtype != DataType::Float32) return std::unexpected(error(cat("output requires Float32, got ", out.dtype)));
  for (size_t p : {4, 7, 9, 10, 14, 8, 11, 12, 13}) {
    if (present(inputs, p)) TARNEL_TRY(require_dtype(kNames[p], inputs[p], kTypes[p]));
  }
  for (size_t p = 15; p < n; ++p) {
    if (present(inputs, p)) {
      return std::unexpected(
          error(cat("input ", p, " is only used by FP4/FP8 QMoE modes, which are unsupported by this integer kernel")));
    }
  }
  const TensorView& x = inputs[0];
  if (x.rank() != 2 && x.rank() != 3) {
    return std::unexpected(error(cat("input must be 2-D [rows, hidden] or 3-D [batch, sequence, hidden], got ",
                                     tarnel_ir::list_text(x.dims))));
  }
  if (!std::ranges::equal(out.dims, x.dims)) {
    return std::unexpected(error(cat("output shape ", tarnel_ir::list_text(out.dims), " must equal input shape ",
                                     tarnel_ir::list_text(x.dims))));
  }
  ValidatedCall c;
  // The last dimension is the hidden size and the leading ones collapse into rows: [2, 5, 64]
  // gives H = 64 and R = 10.
  c.H = x.dims.back();
  c.R = TARNEL_TRY(checked_product(x.dims.first(x.rank() - 1), "flattened input row count"));
  for (size_t p = 0; p < n; ++p) {
    if (present(inputs, p)) TARNEL_TRY(checked_tensor_layout(cat("input ", p), inputs[p].dims, inputs[p].dtype));
  }
  const uint64_t out_count = TARNEL_TRY(checked_tensor_layout("output", out.dims, out.dtype));

  const TensorView& router = inputs[1];
  TARNEL_TRY(require_rank("router_probs", router.dims, 2));
  if (router.dims[0] != c.R) {
    return std::unexpected(
        error(cat("router_probs rows ", router.dims[0], " must equal flattened input rows ", c.R)));
  }
  c.E = router.dims[1];
  const MoeAttributes& a = attrs_.moe;
  // The cast can't wrap, as parsing already refused k below 1. For the same reason a router with
  // zero experts fails here.
  if (static_cast<uint64_t>(a.k) > c.E) {
    return std::unexpected(error(cat("requires 0 < k <= num_experts, got k=", a.k, " and num_experts=", c.E)));
  }
  const uint64_t B = static_cast<uint64_t>(attrs_.block_size);
  const uint64_t bits = static_cast<uint64_t>(attrs_.expert_weight_bits);
  // Scales cover block_size consecutive inputs of a projection, so the input width must split into
  // whole blocks. H is the input width of fc1 and fc3; I, checked below, is that of fc2.
  if (c.H % B != 0) {
    return std::unexpected(error(cat("hidden_size ", c.H, " must be divisible by block_size ", B)));
  }
  const TensorView& fc2w = inputs[5];
  TARNEL_TRY(require_rank("fc2_experts_weights", fc2w.dims, 3));
  if (fc2w.dims[0] != c.E || fc2w.dims[1] != c.H) {
    return std::unexpected(error(cat("fc2_experts_weights must start with [experts=", c.E, ", hidden=", c.H,
                                     "], got ", tarnel_ir::list_text(fc2w.dims))));
  }
  // Codes per byte, exact because bits is 1, 2, 4 or 8. The inner width is inferred from fc2's
  // packed last dimension: with 4-bit codes, 64 bytes hold 2 * 64 = 128 inputs, so I = 128.
  const uint64_t pack = 8 / bits;
  if (__builtin_mul_overflow(fc2w.dims[2], pack, &c.I)) return std::unexpected(error("fc2 inter_size overflow"));
  // Zero needs its own test, since 0 % B is 0 and would count as divisible.
  if (c.I == 0 || c.I % B != 0) {
    return std::unexpected(
        error(cat("inferred inter_size ", c.I, " must be non-zero and divisible by block_size ", B)));
  }
  // A fused swiglu has fc1 produce gate and value together, so I = 128 gives F = 256; in the other
  // cases F equals I.
  c.F = TARNEL_TRY(MoeAttributes::checked_fc1_size(a.swiglu_fusion, a.activation, c.I, "QMoE"));

  auto zp = [&](size_t p) { return present(inputs, p) ? &inputs[p] : nullptr; };
  c.fc1 = TARNEL_TRY(QuantizedExperts::create("fc1", inputs[2], inputs[3], zp(11), c.E, c.F, c.H, bits, B,
                                              weight_offload_));
  c.fc2 = TARNEL_TRY(QuantizedExperts::create("fc2", inputs[5], inputs[6], zp(12), c.E, c.H, c.I, bits, B,
                                              weight_offload_));
  // A bias is added to a projection's output, so its second dimension is that projection's output
  // width. Shapes are checked before the values are read.
  TARNEL_TRY(validate_bias("fc1_experts_bias", inputs, 4, c.E, c.F));
  TARNEL_TRY(validate_bias("fc2_experts_bias", inputs, 7, c.E, c.H));
  c.b1 = TARNEL_TRY(optional_dense(inputs, 4));
  c.b2 = TARNEL_TRY(optional_dense(inputs, 7));

  const bool gated = (a.activation == MoeActivation::Silu && present(inputs, 8)) ||
                     (a.activation == MoeActivation::Swiglu && a.swiglu_fusion == 0);
  if (gated) {
    if (!present(inputs, 8)) return std::unexpected(error("unfused swiglu requires input 8 fc3_experts_weights"));
    if (!present(inputs, 9)) return std::unexpected(error("fc3_experts_weights requires input 9 fc3_scales"));
    TARNEL_TRY(validate_bias("fc3_experts_bias", inputs, 10, c.E, c.I));
    c.fc3 = TARNEL_TRY(QuantizedExperts::create("fc3", inputs[8], inputs[9], zp(13), c.E, c.I, c.H, bits, B,
                                                weight_offload_));
    c.b3 = TARNEL_TRY(optional_dense(inputs, 10));
  } else {
    for (size_t p : {8, 9, 10, 13}) {
      if (present(inputs, p)) {
        return std::unexpected(error(cat(kNames[p], " is only valid for unfused swiglu or silu gated-GLU")));
      }
    }
  }
  if (present(inputs, 14)) {
    const uint64_t shape[] = {c.R, c.E};
    TARNEL_TRY(require_exact_shape("router_weights", inputs[14].dims, shape));
  }
  // Token rows and router values are read only after the shape checks above, so a call refused
  // there doesn't pay for these copies.
  c.input = TARNEL_TRY(to_dense_f32(x));
  c.logits = TARNEL_TRY(to_dense_f32(router));
  c.router_weights = TARNEL_TRY(optional_dense(inputs, 14));
  const uint64_t rh[] = {c.R, c.H};
  // Recomputes the element count from the derived sizes, with overflow checked, and compares it
  // with the output's own count: for [2, 5, 64], 10 * 64 = 640.
  const uint64_t expected = TARNEL_TRY(checked_product(rh, "output element count"));
  if (expected != out_count) {
    return std::unexpected(error(cat("output has ", out_count, " elements, expected ", expected)));
  }
  return c;
}

Result<void> QMoEKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  const ValidatedCall call = TARNEL_TRY(validate(inputs, outputs));
  // The result is built in a separate vector and written at the end, so a failure in validate or
  // run leaves the output tensor untouched.
  const std::vector<float> out = TARNEL_TRY(run(call));
  return write_dense_f32(outputs[0], out);
}

}  // namespace tarnel_ep_cpu::kernels::qmoe
