/*
 * Runs an Einsum call by checking its operands, fetching a plan for their extents and sending the
 * work to one of several routines. execute is a thin wrapper over execute_with_route, which does
 * the checking and then calls run_route; run_route repeats none of those checks. The mode can
 * force the generic or oracle path, and otherwise the plan's classification decides. view_outputs
 * is a separate path that tries to describe the result as a restrided view of an input and
 * declines when it cannot. Both paths get their plan from plan_for.
 */
#include "ep_cpu/kernels/einsum/einsum.h"
#include "ep_cpu/kernels/einsum/generic_native.h"
#include "ep_cpu/kernels/einsum/layouts.h"
#include "ep_cpu/kernels/einsum/routes.h"
#include "ep_cpu/kernels/einsum/tree_route.h"
#include "ep_cpu/kernels/einsum/route_telemetry.h"
#include "ir/einsum/equation.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::einsum {

using tarnel_ep_api::EpError;
using tarnel_ir::cat;
using tarnel_ir::DataType;
namespace ie = tarnel_ir::einsum;

namespace {

// BFloat16 depends on a flag carried by the plan, which the factory turns on from opset 28. Types
// not listed, such as Bool and the complex ones, are refused.
bool admitted(DataType t, bool bf16) {
  switch (t) {
    case DataType::Float32: case DataType::Uint8: case DataType::Int8: case DataType::Uint16:
    case DataType::Int16: case DataType::Int32: case DataType::Int64: case DataType::Float16:
    case DataType::Float64: case DataType::Uint32: case DataType::Uint64:
      return true;
    case DataType::BFloat16:
      return bf16;
    default:
      return false;
  }
}

// Decides between execute_gemm and execute_scalar_gemm, so Float64 and the integer types take the
// scalar routine.
bool is_gemm_float(DataType t) {
  return t == DataType::Float32 || t == DataType::Float16 || t == DataType::BFloat16;
}

std::vector<std::vector<uint64_t>> dims_of(std::span<const TensorView> inputs) {
  std::vector<std::vector<uint64_t>> dims;
  dims.reserve(inputs.size());
  for (const TensorView& v : inputs) dims.emplace_back(v.dims.begin(), v.dims.end());
  return dims;
}

}  // namespace

Result<EinsumRoute> EinsumKernel::execute_with_route(std::span<const TensorView> inputs,
                                                     std::span<const TensorMut> outputs) const {
  // The creation plan supplies what stays the same between calls: equation text, operand count and
  // the BFloat16 flag. Extents may still be open in it, so the shape work further down uses the
  // plan for this call.
  const EinsumShapePlan& created = *creation_plan_;
  const std::string& eq = created.equation;
  const size_t n = created.operands.size();
  if (inputs.size() != n)
    return std::unexpected(EpError::execution(cat("Einsum: expected ", n, "..=", n, " inputs, got ", inputs.size())));
  if (outputs.empty()) return std::unexpected(EpError::execution("Einsum: expected at least 1 output(s), got 0"));
  for (size_t i = 0; i < inputs.size(); ++i) {
    const TensorView& v = inputs[i];
    if (auto r = v.validate(); !r) return std::unexpected(std::move(r).error());
    if (!v.device.device_type.is_host_accessible())
      return std::unexpected(EpError::execution(
          cat("Einsum `", eq, "` input #", i, " is on ", v.device,
              "; the native CPU kernel requires host-accessible inputs. HOW: place or copy the tensor to CPU before "
              "this node.")));
    if (!admitted(v.dtype, created.admits_bfloat16)) {
      // Needed only for the message, to name the schema whose type list refused the input.
      const ie::EinsumSchema schema = created.admits_bfloat16 ? ie::EinsumSchema::Einsum28 : ie::EinsumSchema::Einsum12;
      return std::unexpected(EpError::execution(
          cat("Einsum `", eq, "` input #", i, " has dtype ", v.dtype, ", which is not admitted by ", schema,
              ". HOW: use a homogeneous numeric dtype supported by that schema",
              v.dtype == DataType::BFloat16 ? " or import ai.onnx opset 28+ for BFloat16" : "", ".")));
    }
    // Holding each operand to the first one's dtype lets run_route read inputs[0].dtype and apply
    // it to them all.
    if (v.dtype != inputs[0].dtype)
      return std::unexpected(EpError::execution(cat("Einsum `", eq, "` input #", i, " has dtype ", v.dtype,
                                                    ", but input #0 has ", inputs[0].dtype,
                                                    "; ONNX Einsum operands must share one dtype")));
  }
  // Only the first output is checked here, although the whole span is passed on to the routines.
  const TensorMut& out = outputs[0];
  if (auto r = out.validate(); !r) return std::unexpected(std::move(r).error());
  if (!out.device.device_type.is_host_accessible())
    return std::unexpected(EpError::execution(
        cat("Einsum `", eq, "` output is on ", out.device, "; the native CPU kernel requires a host-accessible output")));
  if (out.dtype != inputs[0].dtype)
    return std::unexpected(EpError::execution(
        cat("Einsum `", eq, "` output dtype ", out.dtype, " must match input dtype ", inputs[0].dtype)));

  const std::vector<std::vector<uint64_t>> dims = dims_of(inputs);
  // When the creation plan has no open extents, plan_for returns it without looking at dims. The
  // resolve step that follows is then the first to see the actual extents, so it cannot be
  // skipped.
  auto plan = plan_for(dims);
  if (!plan) return std::unexpected(std::move(plan).error());
  auto resolved = (*plan)->resolve_concrete_output_shape(dims);
  if (!resolved)
    return std::unexpected(EpError::execution(
        cat("Einsum `", eq, "` runtime shape validation failed: ", resolved.error().message())));
  // Agreement is required axis by axis, not just in element count: a 2x3 output is refused when
  // the resolved shape is 3x2.
  if (!std::ranges::equal(out.dims, *resolved))
    return std::unexpected(EpError::execution(cat("Einsum `", eq, "` output shape ", tarnel_ir::list_text(out.dims),
                                                  " does not match canonical resolved shape ",
                                                  tarnel_ir::list_text(*resolved))));
  auto route = run_route(**plan, inputs, outputs);
  // Counts successful runs only; a failed call leaves no trace in the telemetry.
  if (route) record_route(route_slot(*route));
  return route;
}

// Picks the routine by mode first and then by classification. It expects the operand checks of
// execute_with_route to have passed and inputs to hold at least one view.
Result<EinsumRoute> EinsumKernel::run_route(const EinsumShapePlan& plan, std::span<const TensorView> inputs,
                                            std::span<const TensorMut> outputs) const {
  // The routine is called as an argument, so it has already finished when this lambda looks at its
  // result and attaches the route.
  auto ran = [](Result<void> r, EinsumRoute route) -> Result<EinsumRoute> {
    if (!r) return std::unexpected(std::move(r).error());
    return route;
  };
  const DataType dt = inputs[0].dtype;
  switch (mode_) {
    case EinsumMode::GenericNative:
      return ran(execute_generic_native(*this, plan, inputs, outputs), EinsumRoute::GenericNative);
    case EinsumMode::Oracle:
      if (dt == DataType::Float32 || dt == DataType::Float16)
        return ran(execute_oracle(*this, plan, inputs, outputs), EinsumRoute::Oracle);
      // Types other than Float32 and Float16 run the generic routine but still report Oracle, so
      // this route tells which mode was asked for, not which code ran.
      return ran(execute_generic_native(*this, plan, inputs, outputs), EinsumRoute::Oracle);
    case EinsumMode::Optimized:
      break;
  }
  using C = ie::EinsumPlanningClassification;
  if (std::holds_alternative<C::Permutation>(plan.planning.v) ||
      std::holds_alternative<C::DiagonalPermutation>(plan.planning.v))
    return ran(execute_permutation_copy(plan, inputs, outputs), EinsumRoute::PermutationCopy);
  // Uses the same routine as GenericNative mode, under a route of its own so that the telemetry
  // can tell the two apart.
  if (std::holds_alternative<C::Reduction>(plan.planning.v))
    return ran(execute_generic_native(*this, plan, inputs, outputs), EinsumRoute::ReductionLoops);
  if (const auto* g = std::get_if<C::Gemm>(&plan.planning.v)) {
    // execute_gemm reports its route itself, which is why its result is not wrapped in ran.
    if (is_gemm_float(dt)) return execute_gemm(*this, plan, g->plan, inputs, outputs);
    return ran(execute_scalar_gemm(*this, plan, g->plan, inputs, outputs), EinsumRoute::ScalarGemm);
  }
  // std::get throws if the plan holds another alternative, so a new classification needs its own
  // branch before this line.
  const auto& tree = std::get<C::ContractionTree>(plan.planning.v).plan;
  // Captures this call's plan and spans by reference, so it must not be kept beyond the call. It
  // serves both as the direct choice when there is no tree and as the fallback handed to the tree
  // routine.
  auto generic = [&] { return execute_generic_native(*this, plan, inputs, outputs); };
  if (!tree) return ran(generic(), EinsumRoute::GenericNative);
  auto route = execute_contraction_tree_or_generic(plan.equation, plan, inputs, outputs, *tree, generic);
  if (!route) return std::unexpected(std::move(route).error());
  // The value is cast without a mapping, so the numbering of the tree routine's result must stay
  // in step with EinsumRoute.
  return static_cast<EinsumRoute>(*route);
}

void EinsumKernel::set_constant_inputs(const std::vector<bool>& constant_mask) {
  matmul_.set_constant_inputs(constant_mask);
  constant_ = constant_mask;
}

Result<void> EinsumKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  auto r = execute_with_route(inputs, outputs);
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

// Looks at the creation plan alone, so true means only that a view is possible. view_outputs may
// still decline once it sees the dtypes, extents and strides of a call.
bool EinsumKernel::may_produce_views() const {
  return mode_ == EinsumMode::Optimized && permutation_payload(*creation_plan_).has_value();
}

// Avoids a copy when the plan is a permutation that the input's strides can express. Each refusal
// is nullopt, even a failed plan, because execute_with_route goes through the same planning step
// and reports the error there.
std::optional<std::vector<tarnel_ep_api::OutputView>> EinsumKernel::view_outputs(
    std::span<const TensorView> inputs, std::span<const tarnel_ep_api::TensorMetadata> output_hints,
    size_t num_outputs) const {
  if (num_outputs != 1 || output_hints.size() != 1) return std::nullopt;
  if (mode_ != EinsumMode::Optimized || inputs.empty()) return std::nullopt;
  if (!admitted(inputs[0].dtype, creation_plan_->admits_bfloat16)) return std::nullopt;
  for (const TensorView& v : inputs)
    if (v.dtype != inputs[0].dtype) return std::nullopt;
  const std::vector<std::vector<uint64_t>> dims = dims_of(inputs);
  auto plan = plan_for(dims);
  if (!plan) return std::nullopt;
  const std::optional<PermutationPayload> payload = permutation_payload(**plan);
  // This method does not compare the input count with the plan's operands, so the index is checked
  // before it is used.
  if (!payload || payload->input >= inputs.size()) return std::nullopt;
  auto resolved = (*plan)->resolve_concrete_output_shape(dims);
  if (!resolved || !std::ranges::equal(*resolved, output_hints[0].dims)) return std::nullopt;
  const TensorView& in = inputs[payload->input];
  auto layout = permutation_layout(in, (*plan)->operands[payload->input], payload->permutation, payload->input);
  if (!layout) return std::nullopt;
  tarnel_ep_api::OutputView view;
  view.dims = layout->dims;
  // Views hold strides as two's-complement uint64_t, so a negative one travels as its bit pattern:
  // -1 becomes 2^64 - 1.
  for (int64_t s : layout->strides) view.strides.push_back(static_cast<uint64_t>(s));
  view.input = payload->input;
  // Permuting axes leaves the element at index zero where it was, so the input's offset serves
  // unchanged.
  view.byte_offset = in.byte_offset;
  return std::vector<tarnel_ep_api::OutputView>{std::move(view)};
}

}  // namespace tarnel_ep_cpu::kernels::einsum
