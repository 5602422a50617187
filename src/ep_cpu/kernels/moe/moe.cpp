/*
 * Runs the float MoE operator: it checks dtypes and shapes, brings the inputs into a form the
 * products can read, builds a routing plan from the router input and hands everything to one of
 * two drivers, then narrows the f32 result into the output. ConstantWidening keeps f32 copies of
 * inputs marked constant, so later calls skip the conversion; its mask has to be set before it
 * keeps anything. Node attributes go through one parser for both kernel creation and the support
 * check, which also turns down wirings that execute would reject.
 */
#include "ep_cpu/kernels/moe/moe.h"

#include <algorithm>

#include "ep_cpu/kernels/moe/expert_ffn.h"
#include "ep_cpu/kernels/moe/routing.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::moe {

namespace {

using tarnel_ir::cat;
using tarnel_ir::DataType;

constexpr std::string_view kOp = "MoE";
// Indexed by input position, so the order must follow the operator's inputs.
constexpr const char* kNames[] = {"input",           "router_probs",        "fc1_experts_weights",
                                  "fc1_experts_bias", "fc2_experts_weights", "fc2_experts_bias",
                                  "fc3_experts_weights", "fc3_experts_bias"};

// An input counts as absent both when the list ends before it and when its data pointer is null.
bool present(std::span<const TensorView> in, size_t k) { return k < in.size() && in[k].data != nullptr; }

bool float_type(DataType t) { return t == DataType::Float32 || t == DataType::Float16 || t == DataType::BFloat16; }

std::string dims_text(std::span<const uint64_t> d) { return tarnel_ir::list_text(d); }

Result<void> require_shape(std::string_view name, std::span<const uint64_t> dims, size_t rank) {
  if (dims.size() == rank) return {};
  return std::unexpected(error(cat(name, " must be ", rank, "-D, got shape ", dims_text(dims))));
}

Result<void> require_exact_shape(std::string_view name, std::span<const uint64_t> dims,
                                 const std::vector<uint64_t>& expected) {
  if (std::ranges::equal(dims, expected)) return {};
  return std::unexpected(error(cat(name, " must have shape ", dims_text(expected), ", got ", dims_text(dims))));
}

Result<MoeAttributes> parse_node(const tarnel_ir::Node& node) {
  MoeAttributes a = TARNEL_TRY(MoeAttributes::from_node_impl(node, true));
  // A missing attribute reads as 0 and passes; any other value is refused.
  if (TARNEL_TRY(int_attr(node, "block_size", 0)) != 0) {
    return std::unexpected(error("block_size is a QMoE quantization attribute and is unsupported by float MoE"));
  }
  return a;
}

// The span borrows from `d`, which must stay alive until the driver has returned.
OptionalWeights opt(const std::optional<ConstantWidening::Values>& d) {
  if (!d) return std::nullopt;
  return d->span();
}

// An expert weight stack as the products read it: a contiguous Float32 or
// Float16/BFloat16 view in place; any other view widened into `keep` for
// this call.
Result<ExpertWeights> expert_weights(const TensorView& view, std::vector<float>& keep) {
  // Validation comes before the typed pointer and element count are used.
  TARNEL_TRY(view.validate());
  if (view.is_contiguous()) {
    if (view.dtype == DataType::Float32) return ExpertWeights(std::span<const float>(view.typed<float>(), view.numel()));
    if (view.dtype == DataType::Float16 || view.dtype == DataType::BFloat16) {
      return ExpertWeights::of_half(view.dtype, {view.typed<uint16_t>(), view.numel()});
    }
  }
  // The returned weights merely view `keep`, so the caller must hold it unchanged for as long as
  // it uses them.
  keep = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, view)).into_vec();
  return ExpertWeights(keep);
}

}  // namespace

// Drops the kept copies along with the old mask. Since get reads mask_ without the lock, this must
// not run at the same time as a get.
void ConstantWidening::set_mask(const std::vector<bool>& constant_mask) {
  std::lock_guard lock(mutex_);
  mask_ = constant_mask;
  slots_.assign(constant_mask.size(), Slot{});
}

// Counts how often a slot was filled, refills for a changed view included, not how many slots are
// in use.
uint64_t ConstantWidening::kept() const {
  std::lock_guard lock(mutex_);
  return kept_;
}

Result<ConstantWidening::Values> ConstantWidening::get(std::string_view op, size_t position,
                                                       const TensorView& view) const {
  const bool in_place = view.dtype == DataType::Float32 && view.is_contiguous();
  // Contiguous f32 needs no widening, and inputs outside the mask or not marked constant may
  // change between calls, so none of these is kept.
  if (in_place || position >= mask_.size() || !mask_[position]) {
    return Values{nullptr, TARNEL_TRY(dtype::to_dense_f32_widen(op, view))};
  }
  // Compares where the data lies and how it is laid out, not its contents, so it relies on a
  // constant's bytes staying the same at that address. An empty slot has no values and never
  // matches.
  auto same = [&](const Slot& s) {
    return s.values && s.data == view.data && s.byte_offset == view.byte_offset && s.dtype == view.dtype &&
           std::ranges::equal(s.dims, view.dims) && std::ranges::equal(s.strides, view.strides);
  };
  {
    std::lock_guard lock(mutex_);
    const Slot& s = slots_[position];
    // The shared pointer travels with the borrowed view, so the vector survives even if the slot
    // is replaced while the caller uses it.
    if (same(s)) return Values{s.values, dtype::DenseF32::borrowed(*s.values)};
  }
  // Widened outside the lock: another kernel call of the same node must not
  // wait behind a multi-megabyte conversion it does not need.
  std::vector<float> values = TARNEL_TRY(dtype::to_dense_f32_widen(op, view)).into_vec();
  auto shared = std::make_shared<const std::vector<float>>(std::move(values));
  std::lock_guard lock(mutex_);
  Slot& s = slots_[position];
  // Two calls may have widened the same view at once. The later one finds the slot filled, returns
  // the stored copy and lets its own go.
  if (!same(s)) {
    s = Slot{view.data, view.byte_offset, view.dtype, {view.dims.begin(), view.dims.end()},
             {view.strides.begin(), view.strides.end()}, shared};
    ++kept_;
  }
  return Values{s.values, dtype::DenseF32::borrowed(*s.values)};
}

Result<void> MoEKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  const size_t n = inputs.size();
  if (n < 5 || n > 8) return std::unexpected(EpError::execution(cat(kOp, ": expected 5..=8 inputs, got ", n)));
  if (outputs.empty()) return std::unexpected(EpError::execution(cat(kOp, ": expected at least 1 output(s), got 0")));
  if (outputs.size() > 1) return std::unexpected(error(cat("expected exactly 1 output, got ", outputs.size())));
  // Positions 0, 1, 2 and 4 are the required ones; the count check above makes sure they can be
  // indexed.
  for (size_t p : {0, 1, 2, 4}) {
    if (!present(inputs, p)) return std::unexpected(error(cat("required input ", p, " ('", kNames[p], "') is absent")));
  }
  // Present inputs must share the dtype of input 0, while the output may be any of the three float
  // types.
  const DataType t0 = inputs[0].dtype;
  for (size_t p = 0; p < n; ++p) {
    if (!present(inputs, p)) continue;
    const DataType t = inputs[p].dtype;
    if (!float_type(t)) {
      return std::unexpected(error(cat("input ", p, " requires Float32, Float16, or BFloat16, got ", t)));
    }
    if (t != t0) return std::unexpected(error(cat("input ", p, " dtype ", t, " must match input 0 dtype ", t0)));
  }
  const TensorMut& out = outputs[0];
  if (!float_type(out.dtype)) {
    return std::unexpected(error(cat("output requires Float32, Float16, or BFloat16, got ", out.dtype)));
  }
  const TensorView& x = inputs[0];
  if (x.rank() != 2 && x.rank() != 3) {
    return std::unexpected(error(
        cat("input must be 2-D [rows, hidden] or 3-D [batch, sequence, hidden], got ", dims_text(x.dims))));
  }
  if (!std::ranges::equal(out.dims, x.dims)) {
    return std::unexpected(
        error(cat("output shape ", dims_text(out.dims), " must equal input shape ", dims_text(x.dims))));
  }
  const uint64_t H = x.dims.back();
  uint64_t rows = 1;
  // Flattens all dimensions but the last: an input of [2, 3, 8] gives 6 rows with H = 8.
  for (size_t i = 0; i + 1 < x.rank(); ++i) rows *= x.dims[i];

  const TensorView& router = inputs[1];
  TARNEL_TRY(require_shape("router_probs", router.dims, 2));
  if (router.dims[0] != rows) {
    return std::unexpected(
        error(cat("router_probs rows ", router.dims[0], " must equal flattened input rows ", rows)));
  }
  const uint64_t E = router.dims[1];
  // A negative k would turn into a huge unsigned number and be refused here as well.
  if (static_cast<uint64_t>(attrs_.k) > E) {
    return std::unexpected(
        error(cat("requires 0 < k <= num_experts, got k=", attrs_.k, " and num_experts=", E)));
  }
  const TensorView& fc1 = inputs[2];
  const TensorView& fc2 = inputs[4];
  TARNEL_TRY(require_shape("fc1_experts_weights", fc1.dims, 3));
  TARNEL_TRY(require_shape("fc2_experts_weights", fc2.dims, 3));
  if (fc1.dims[0] != E || fc2.dims[0] != E) {
    return std::unexpected(error(cat("expert weight counts must equal router num_experts ", E)));
  }
  if (fc1.dims[2] != H) {
    return std::unexpected(error(cat("fc1_experts_weights must have canonical shape [experts, fc1_size, hidden=", H,
                                     "], got ", dims_text(fc1.dims))));
  }
  if (fc2.dims[1] != H) {
    return std::unexpected(error(cat("fc2_experts_weights must have canonical shape [experts, hidden=", H,
                                     ", inter_size], got ", dims_text(fc2.dims))));
  }
  // The inner width is read from fc2, and the expected fc1 width follows from it. A fused Swiglu
  // has gate and linear part side by side in fc1's output, so I = 16 calls for F = 32.
  const uint64_t I = fc2.dims[2];
  const uint64_t F = TARNEL_TRY(MoeAttributes::checked_fc1_size(attrs_.swiglu_fusion, attrs_.activation, I, kOp));
  if (fc1.dims[1] != F) {
    return std::unexpected(error(cat("fc1_experts_weights dimension 1 must be ", F, ", got ", fc1.dims[1])));
  }

  std::optional<ConstantWidening::Values> b1, b2, b3;
  // Backing storage for weights that had to be widened; declared at this level because w1, w2 and
  // w3 may point into it until the driver is done.
  std::vector<float> wide1, wide2, wide3;
  std::optional<ExpertWeights> w3;
  if (present(inputs, 3)) b1 = TARNEL_TRY(widening_.get(kOp, 3, inputs[3]));
  if (present(inputs, 5)) b2 = TARNEL_TRY(widening_.get(kOp, 5, inputs[5]));
  if (present(inputs, 3)) TARNEL_TRY(require_exact_shape("fc1_experts_bias", inputs[3].dims, {E, F}));
  if (present(inputs, 5)) TARNEL_TRY(require_exact_shape("fc2_experts_bias", inputs[5].dims, {E, H}));

  // Decides the network form: Silu is gated just when fc3 is given, while Swiglu with
  // swiglu_fusion 0 can't do without it.
  const bool has_fc3 = n >= 7 && present(inputs, 6);
  const bool separate = (attrs_.activation == MoeActivation::Silu && has_fc3) ||
                        (attrs_.activation == MoeActivation::Swiglu && attrs_.swiglu_fusion == 0);
  if (separate) {
    if (!has_fc3) return std::unexpected(error("unfused swiglu requires input 6 fc3_experts_weights"));
    TARNEL_TRY(require_exact_shape("fc3_experts_weights", inputs[6].dims, {E, I, H}));
    if (present(inputs, 7)) TARNEL_TRY(require_exact_shape("fc3_experts_bias", inputs[7].dims, {E, I}));
    w3 = TARNEL_TRY(expert_weights(inputs[6], wide3));
    if (present(inputs, 7)) b3 = TARNEL_TRY(widening_.get(kOp, 7, inputs[7]));
  } else if (has_fc3) {
    return std::unexpected(error("fc3_experts_weights is only valid for unfused swiglu or silu gated-GLU"));
  } else if (n == 8 && present(inputs, 7)) {
    return std::unexpected(
        error("fc3_experts_bias requires fc3_experts_weights in unfused swiglu or silu gated-GLU"));
  }

  // Input and router values also pass through the widening store, but a copy is kept only if the
  // mask marks their position as constant.
  const ConstantWidening::Values xs = TARNEL_TRY(widening_.get(kOp, 0, x));
  const ConstantWidening::Values logits = TARNEL_TRY(widening_.get(kOp, 1, router));
  // Unlike the biases, weights skip the store: contiguous half-precision stacks are read in place,
  // with no f32 copy of the whole stack.
  const ExpertWeights w1 = TARNEL_TRY(expert_weights(fc1, wide1));
  const ExpertWeights w2 = TARNEL_TRY(expert_weights(fc2, wide2));

  RoutingPlan plan = RoutingPlan::build(logits.span(), rows, E, static_cast<uint64_t>(attrs_.k),
                                        attrs_.normalize_routing_weights);
  std::vector<float> y;
  // The choice affects speed, not values, as both drivers add experts in the same order. Row slots
  // are built just for the grouped driver, which needs them filled before it starts.
  if (use_grouped_driver(plan.segments, F, H, I)) {
    plan.build_row_slots();
    y = TARNEL_TRY(run_moe_grouped(plan, xs.span(), w1, opt(b1), w2, opt(b2), w3, opt(b3), F, H, I, attrs_));
  } else {
    y = TARNEL_TRY(run_moe_per_expert(plan, xs.span(), w1, opt(b1), w2, opt(b2), w3, opt(b3), F, H, I, attrs_));
  }
  return dtype::write_dense_f32_narrow(kOp, out, y);
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> MoEFactory::create(const tarnel_ir::Node& node,
                                                                  std::span<const std::vector<int64_t>>) const {
  // Shapes known at creation are not used; execute checks the actual ones on every call.
  return std::make_unique<MoEKernel>(TARNEL_TRY(parse_node(node)));
}

// Returns the message of the first problem found, or nullopt when the node can be taken. It looks
// at attributes and wiring alone, so dtype and shape errors still surface in execute.
std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node) {
  auto a = parse_node(node);
  if (!a) return a.error().message();
  // A gate projection the activation lacks or has no use for fails every
  // call; such a node is left to the host.
  auto wired = [&](size_t p) { return p < node.inputs.size() && node.inputs[p].has_value(); };
  // Mirrors the form decision in execute, with wired inputs in place of present data. The two must
  // change together, or nodes would be accepted here and then fail when run.
  const bool separate = (a->activation == MoeActivation::Silu && wired(6)) ||
                        (a->activation == MoeActivation::Swiglu && a->swiglu_fusion == 0);
  if (separate && !wired(6)) return error("unfused swiglu requires input 6 fc3_experts_weights").message();
  if (!separate && wired(6)) {
    return error("fc3_experts_weights is only valid for unfused swiglu or silu gated-GLU").message();
  }
  if (!separate && wired(7)) {
    return error("fc3_experts_bias requires fc3_experts_weights in unfused swiglu or silu gated-GLU").message();
  }
  return std::nullopt;
}

}  // namespace tarnel_ep_cpu::kernels::moe
