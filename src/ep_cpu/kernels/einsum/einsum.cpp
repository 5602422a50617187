/*
 * Creates Einsum kernels from graph nodes and supplies the plan each call runs with. The factory
 * reads the equation, settles the opset, plans with the extents known so far, chooses the mode and
 * works out a flop count for the Gemm class. The kernel keeps that creation plan; if any extent in
 * it was open, plan_for plans again with the real extents and remembers the latest result under a
 * mutex. The placement check stands apart: it builds a plan only to learn why one would be
 * refused.
 */
#include "ep_cpu/kernels/einsum/einsum.h"

#include <cctype>
#include <cstdlib>

#include "ir/einsum/resolve.h"
#include "ir/env_vars.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::einsum {

using tarnel_ep_api::EpError;
using tarnel_ir::cat;
namespace ie = tarnel_ir::einsum;

namespace {

constexpr const char* kModeVar = tarnel_ir::env::c_name(tarnel_ir::env::kEinsumMode);

// The casts matter because tolower is undefined for negative values other than EOF, which bytes
// from 0x80 up become where char is signed.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The node's own opset when plausible, else 12.
uint64_t effective_opset(const tarnel_ir::Node& node) {
  const std::optional<uint64_t> v = node.opset_version;
  // A version of 0 or 5000 is replaced by 12, while 11 is kept so that the factory can reject it.
  return v && *v >= 1 && *v <= 1000 ? *v : 12;
}

// Plans the equation for these extents; an extent of 0 stands for "unknown"
// when `zero_is_open`, since the compile step gives open extents as 0.
ie::EinsumResult<EinsumShapePlan> plan_equation(std::string_view normalized, size_t node_inputs,
                                                std::span<const std::vector<uint64_t>> shapes, bool admits_bf16,
                                                bool zero_is_open) {
  auto parsed = ie::ParsedEquation::parse(normalized, node_inputs);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  // Shapes are matched to operands by position, so differing counts are refused before any pairing
  // is built.
  if (shapes.size() != parsed->inputs.size())
    return std::unexpected(
        ie::EinsumPlanError(normalized, ie::EinsumPlanError::PlanInputCount{parsed->inputs.size(), shapes.size()}));
  std::vector<ie::InputMeta> metas;
  for (const std::vector<uint64_t>& s : shapes) {
    ie::InputMeta& m = metas.emplace_back();
    // The same 0 has two meanings: create passes true and gets an open axis, while plan_for passes
    // false and gets an axis of length zero.
    for (uint64_t d : s)
      m.dims.push_back(zero_is_open && d == 0 ? ie::EinsumDimension::symbolic() : ie::EinsumDimension::of(d));
  }
  return ie::build_shape_plan(normalized, std::move(*parsed), metas, admits_bf16);
}

// One symbolic extent is enough to make plan_for plan again at call time instead of reusing the
// creation plan.
bool has_open_extent(const EinsumShapePlan& plan) {
  for (const ie::EinsumOperandPlan& op : plan.operands)
    for (const ie::EinsumDimension& d : op.dims)
      if (!d.is_fixed()) return true;
  return false;
}

}  // namespace

Result<EinsumMode> einsum_mode_from_env() {
  const char* raw = tarnel_ir::env::raw(tarnel_ir::env::kEinsumMode);
  if (raw == nullptr) return EinsumMode::Optimized;
  const std::string_view v(raw);
  // Checked before any comparison, so the final error can quote the value as text.
  if (!tarnel_ir::env::is_utf8(v))
    return std::unexpected(EpError::execution(cat("Einsum: ", kModeVar,
                                                  " is not valid UTF-8. HOW: unset it or use `optimized`, "
                                                  "`generic-native`, or `oracle`.")));
  if (equals_ascii_nocase(v, "optimized")) return EinsumMode::Optimized;
  if (equals_ascii_nocase(v, "generic") || equals_ascii_nocase(v, "generic-native")) return EinsumMode::GenericNative;
  if (equals_ascii_nocase(v, "oracle")) return EinsumMode::Oracle;
  // A blank value counts as unset. The trimmed text is used for this test alone, so `oracle` with
  // a space around it matches no mode and ends in the error below.
  if (tarnel_ir::env::trim(v).empty()) return EinsumMode::Optimized;
  return std::unexpected(EpError::execution(
      cat("Einsum: ", kModeVar, "=", tarnel_ir::debug_quote(v),
          " is invalid. HOW: use `optimized` (default), `generic-native`, or `oracle` for a high-precision "
          "correctness diagnostic.")));
}

Result<std::string> equation(const tarnel_ir::Node& node) {
  const tarnel_ir::Attribute* a = node.attr("equation");
  if (a == nullptr)
    return std::unexpected(EpError::execution(
        "Einsum: missing required string attribute `equation`. HOW: export the node with its ONNX equation "
        "attribute."));
  const std::optional<std::string_view> text = a->as_str();
  if (!text)
    return std::unexpected(EpError::execution(
        "Einsum: attribute `equation` must be valid UTF-8 STRING data. HOW: encode an ASCII einsum equation such as "
        "`ik,kj->ij`."));
  // Copied into an owned string, so the result does not depend on the node staying alive.
  return std::string(*text);
}

// Counts one multiplication and one addition per step of the product: batch 2, m 3, k 4, n 5 make
// 120 steps and 240 flops. Gives nothing when an extent is unknown or the product does not fit 64
// bits.
std::optional<uint64_t> gemm_flops(const ie::EinsumContractionPlan& gemm) {
  if (!gemm.batch || !gemm.m || !gemm.k || !gemm.n) return std::nullopt;
  uint64_t p = *gemm.batch;
  // The chain stops at the first overflow, so a wrapped value is never multiplied further.
  if (__builtin_mul_overflow(p, *gemm.m, &p) || __builtin_mul_overflow(p, *gemm.k, &p) ||
      __builtin_mul_overflow(p, *gemm.n, &p) || __builtin_mul_overflow(p, uint64_t{2}, &p))
    return std::nullopt;
  return p;
}

// The sense is inverted: nullopt means the node can be planned, and a string says why it cannot.
// The plan built on the way is discarded.
std::optional<std::string> unsupported_reason_for_opset(const tarnel_ir::Node& node, uint64_t opset,
                                                        std::span<const std::optional<std::vector<tarnel_ir::Dim>>> shapes,
                                                        std::span<const std::optional<tarnel_ir::DataType>> types) {
  auto eq = equation(node);
  if (!eq) return eq.error().message();
  // The loop below runs over shapes and indexes types with the same i, so a shorter types span
  // would be read past its end.
  if (shapes.size() != types.size())
    return cat("Einsum `", *eq, "` received ", shapes.size(), " input shape(s) but ", types.size(),
               " input dtype(s); HOW: finish graph type/shape inference before EP placement");
  std::vector<ie::EinsumInput<tarnel_ir::Dim>> inputs;
  for (size_t i = 0; i < shapes.size(); ++i) inputs.push_back({shapes[i], types[i]});
  auto plan = ie::EinsumPlan::build_for_opset(*eq, std::span<const ie::EinsumInput<tarnel_ir::Dim>>(inputs), opset,
                                              [](const tarnel_ir::Dim& d) { return d.as_static(); });
  if (!plan) return cat("Einsum canonical planning rejected `", *eq, "`: ", plan.error().message());
  return std::nullopt;
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> EinsumFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const {
  auto eq = equation(node);
  if (!eq) return std::unexpected(std::move(eq).error());
  const uint64_t opset = effective_opset(node);
  // Catches only an explicit version from 1 to 11, since a missing one has already become 12.
  if (opset < 12) return std::unexpected(EpError::execution(cat("Einsum: ", ie::EinsumSchemaError{opset}.message())));
  std::vector<std::vector<uint64_t>> shapes;
  for (const std::vector<int64_t>& s : input_shapes) {
    std::vector<uint64_t>& d = shapes.emplace_back();
    // Negative extents are turned into 0, which plan_equation reads as open. {-1, 3, 0} becomes
    // {0, 3, 0} with two open axes, so a genuine 0 is also left to be settled at call time.
    for (int64_t x : s) d.push_back(x < 0 ? 0 : static_cast<uint64_t>(x));
  }
  auto plan = plan_equation(ie::normalize_equation(*eq), node.inputs.size(), shapes, opset >= 28, true);
  if (!plan)
    return std::unexpected(
        EpError::execution(cat("Einsum: canonical planning failed for `", *eq, "`: ", plan.error().message())));
  EinsumMode mode = EinsumMode::Optimized;
  // A mode set on the factory wins and the environment is not read at all, so a bad variable
  // cannot fail creation in that case.
  if (mode_ != kEinsumModeFromEnv) {
    mode = static_cast<EinsumMode>(mode_);
  } else {
    auto m = einsum_mode_from_env();
    if (!m) return std::unexpected(std::move(m).error());
    mode = *m;
  }
  std::optional<uint64_t> flops;
  // Has to happen before the plan is moved into the kernel by the next statement.
  if (auto* g = std::get_if<ie::EinsumPlanningClassification::Gemm>(&plan->planning.v)) flops = gemm_flops(g->plan);
  return std::make_unique<EinsumKernel>(std::move(*plan), flops, retention_, mode);
}

// has_open_extent reads plan and creation_plan_ moves out of it, so the flag must be initialised
// first. That order comes from the member declarations in the class, not from this list; swapping
// them there would test a moved-from plan.
EinsumKernel::EinsumKernel(EinsumShapePlan plan, std::optional<uint64_t> flops, EinsumScratchRetention retention,
                           EinsumMode mode)
    : flops_(flops),
      retention_(std::move(retention)),
      mode_(mode),
      plan_has_open_extents_(has_open_extent(plan)),
      creation_plan_(std::make_shared<const EinsumShapePlan>(std::move(plan))) {}

// Hands out shared ownership, so a caller can go on using its plan after another thread has
// replaced call_plan_.
Result<std::shared_ptr<const EinsumShapePlan>> EinsumKernel::plan_for(
    std::span<const std::vector<uint64_t>> dims) const {
  if (!plan_has_open_extents_) return creation_plan_;
  // Held during planning as well, so calls needing a plan wait for each other, and the cached plan
  // and its dims are always read as a pair.
  std::lock_guard lock(call_plan_mutex_);
  // There is a single entry: calls that alternate between extents {2,3} and {4,3} plan again each
  // time.
  if (call_plan_ && std::ranges::equal(call_plan_dims_, dims)) return call_plan_;
  const EinsumShapePlan& p = *creation_plan_;
  auto planned = plan_equation(p.equation, p.operands.size(), dims, p.admits_bfloat16, false);
  // Returning here leaves the previously cached plan and its dims untouched, so a later call with
  // those dims still finds them.
  if (!planned)
    return std::unexpected(EpError::execution(
        cat("Einsum `", p.equation, "` runtime shape validation failed: ", planned.error().message())));
  call_plan_ = std::make_shared<const EinsumShapePlan>(std::move(*planned));
  call_plan_dims_.assign(dims.begin(), dims.end());
  return call_plan_;
}

}  // namespace tarnel_ep_cpu::kernels::einsum
