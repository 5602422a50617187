/*
 * Settles a planned Einsum against the actual extents of an execution, and builds the plan itself
 * behind an opset check. resolve_concrete_axes validates the caller's dims and merges them into
 * one extent per axis; the output shape, the GEMM geometry and the contraction tree are all
 * derived from that map and stop at its first error. Nothing is kept between calls, so each one
 * validates its dims anew. build_for_opset comes earlier in the flow: the shape plan it stores in
 * EinsumPlan is what the resolving methods later run on.
 */
#include "ir/einsum/resolve.h"

#include <algorithm>

#include "ir/fault.h"

namespace tarnel_ir::einsum {

namespace {

using E = EinsumPlanError;

// An empty list has no zero, so a scalar falls through to the empty product, 1.
bool any_zero(const std::vector<uint64_t>& extents) {
  return std::find(extents.begin(), extents.end(), 0u) != extents.end();
}

// Fails when the product of the extents overflows, unless one of them is 0.
EinsumResult<void> check_product(std::string_view equation, const std::vector<uint64_t>& extents,
                                 EinsumOverflowTarget target) {
  // The zero test must precede the loop: extents 2^40, 2^40, 0 describe an empty tensor, yet
  // multiplying from the left would overflow at the second factor.
  if (any_zero(extents)) return {};
  uint64_t p = 1;
  for (uint64_t x : extents)
    if (__builtin_mul_overflow(p, x, &p)) return std::unexpected(E(equation, E::Overflow{target}));
  return {};
}

}  // namespace

// Works in two passes: every input is checked on its own first, then the occurrences of each axis
// are merged. The count and rank checks of the first pass are what make indexing dims by the
// plan's references valid in the second.
EinsumResult<std::map<EinsumAxis, uint64_t>> EinsumShapePlan::resolve_concrete_axes(
    std::span<const std::vector<uint64_t>> dims) const {
  auto fail = [&](E::Kind k) { return std::unexpected(E(equation, std::move(k))); };
  if (dims.size() != operands.size()) return fail(E::PlanInputCount{operands.size(), dims.size()});
  for (size_t i = 0; i < dims.size(); ++i) {
    const EinsumOperandPlan& op = operands[i];
    if (dims[i].size() != op.rank) return fail(E::PlanInputRank{i, op.rank, dims[i].size()});
    // Only extents fixed at planning are compared here; a symbolic dim accepts whatever arrives
    // and is tested in the merge below.
    for (size_t p = 0; p < op.rank; ++p)
      if (op.dims[p].fixed && *op.dims[p].fixed != dims[i][p])
        return fail(E::PlanFixedExtent{i, p, *op.dims[p].fixed, dims[i][p]});
    if (auto r = check_product(equation, dims[i], EinsumOverflowTarget::input_elements(i)); !r)
      return std::unexpected(std::move(r).error());
  }
  std::map<EinsumAxis, uint64_t> out;
  for (const EinsumLogicalAxis& la : logical_axes) {
    // The merge starts from the first occurrence, so a logical axis needs at least one reference.
    // This witness is local and follows the actual extents; it can differ from the one the planner
    // stored.
    const EinsumAxisRef* witness = &la.references.front();
    uint64_t current = dims[witness->input][witness->position];
    const EinsumLabel* label = la.axis.as_label();
    // The loop below branches on the label alone, so rule and axis kind have to agree before it
    // runs.
    if (la.rule == EinsumMergeRule::Equal && !label)
      fault("internal error: entered unreachable code: equal rule belongs to a named label");
    if (la.rule == EinsumMergeRule::Broadcast && label)
      fault("internal error: entered unreachable code: broadcast rule belongs to ellipsis");
    for (size_t k = 1; k < la.references.size(); ++k) {
      const EinsumAxisRef& r = la.references[k];
      const uint64_t x = dims[r.input][r.position];
      if (label) {
        // Labels never stretch: 1 against 5 is an error. Repeated positions within one input, a
        // diagonal, are compared here too, since each has its own reference.
        if (x != current)
          return fail(
              E::LabelExtentMismatch{*label, witness->input, witness->position, current, r.input, r.position, x});
      } else if (x != current && x != 1) {
        // Only a running extent of 1 may be replaced. Extents 1, 5, 1 become 5 with the second
        // occurrence as witness; 5 then 3 fails and names the occurrence that supplied the 5. Zero
        // counts as an ordinary extent: 1 with 0 gives 0, but 0 with 3 fails.
        if (current != 1)
          return fail(E::EllipsisBroadcastMismatch{la.axis.as_ellipsis()->index, witness->input, witness->position,
                                                   current, r.input, r.position, x});
        current = x;
        witness = &r;
      }
    }
    out.emplace(la.axis, current);
  }
  return out;
}

EinsumResult<std::vector<uint64_t>> EinsumShapePlan::resolve_concrete_output_shape(
    std::span<const std::vector<uint64_t>> dims) const {
  auto extents = resolve_concrete_axes(dims);
  if (!extents) return std::unexpected(std::move(extents).error());
  std::vector<uint64_t> out;
  out.reserve(output_axes.size());
  for (const EinsumAxis& a : output_axes) out.push_back(extents->at(a));
  // Inputs that fit do not guarantee an output that fits: an outer product of two vectors of 2^40
  // elements would need 2^80.
  if (auto r = check_product(equation, out, EinsumOverflowTarget::of(EinsumOverflowTarget::Kind::OutputElementCount));
      !r)
    return std::unexpected(std::move(r).error());
  return out;
}

EinsumResult<std::optional<EinsumConcreteGemmGeometry>> EinsumShapePlan::resolve_concrete_gemm_geometry(
    std::span<const std::vector<uint64_t>> dims) const {
  const auto* gemm = std::get_if<EinsumPlanningClassification::Gemm>(&planning.v);
  // Returns before dims are looked at, so for a plan of another form even unsuitable dims yield an
  // empty result, not an error.
  if (!gemm) return std::optional<EinsumConcreteGemmGeometry>();
  auto extents = resolve_concrete_axes(dims);
  if (!extents) return std::unexpected(std::move(extents).error());
  std::vector<uint64_t> out;
  for (const EinsumAxis& a : output_axes) out.push_back(extents->at(a));
  // Tested ahead of the flattened sizes, so an output overflow is the one reported when both
  // occur.
  if (auto r = check_product(equation, out, EinsumOverflowTarget::of(EinsumOverflowTarget::Kind::OutputElementCount));
      !r)
    return std::unexpected(std::move(r).error());
  const EinsumContractionPlan& g = gemm->plan;
  EinsumConcreteGemmGeometry geo;
  for (const EinsumAxis& a : g.batch_axes) geo.batch_extents.push_back(extents->at(a));
  using K = EinsumOverflowTarget::Kind;
  // Ties each axis group to the field it fills and the overflow it reports. The pointers lead into
  // geo, so the loop must finish before geo is moved out. A group without axes gets size 1.
  const std::pair<const std::vector<EinsumAxis>*, std::pair<uint64_t*, K>> sizes[] = {
      {&g.batch_axes, {&geo.batch, K::FlattenedGemmBatch}},
      {&g.m_axes, {&geo.m, K::FlattenedGemmM}},
      {&g.k_axes, {&geo.k, K::FlattenedGemmK}},
      {&g.n_axes, {&geo.n, K::FlattenedGemmN}},
  };
  for (const auto& [axes, slot] : sizes) {
    auto p = concrete_axis_product(equation, *axes, *extents, EinsumOverflowTarget::of(slot.second));
    if (!p) return std::unexpected(std::move(p).error());
    *slot.first = *p;
  }
  return std::optional<EinsumConcreteGemmGeometry>(std::move(geo));
}

EinsumResult<uint64_t> concrete_axis_product(std::string_view equation, std::span<const EinsumAxis> axes,
                                             const std::map<EinsumAxis, uint64_t>& extents,
                                             EinsumOverflowTarget target) {
  // All extents are looked up before any zero shortcut, so an axis absent from the map faults even
  // when another extent is 0.
  std::vector<uint64_t> values;
  values.reserve(axes.size());
  for (const EinsumAxis& a : axes) {
    auto it = extents.find(a);
    if (it == extents.end()) fault("Einsum extents lack an axis of the plan");
    values.push_back(it->second);
  }
  if (any_zero(values)) return 0;
  uint64_t p = 1;
  for (uint64_t x : values)
    if (__builtin_mul_overflow(p, x, &p)) return std::unexpected(E(equation, E::Overflow{target}));
  return p;
}

// The order of the checks decides which error a caller sees: opset, parsing, known ranks and the
// trial plan, element types, then missing shapes.
std::expected<EinsumPlan, EinsumOpsetPlanError> EinsumPlan::build_for_opset(
    std::string_view equation_text, std::span<const EinsumInput<EinsumDimension>> inputs, uint64_t opset) {
  const std::string equation = normalize_equation(equation_text);
  if (opset < 12) return std::unexpected(EinsumOpsetPlanError::OpsetBeforeEinsum{equation, opset});
  auto fail = [&](E::Kind k) { return std::unexpected(EinsumOpsetPlanError(E(equation, std::move(k)))); };
  auto parsed = ParsedEquation::parse(equation, inputs.size());
  if (!parsed) return std::unexpected(std::move(parsed).error());
  const EinsumSchema schema = schema_for_opset(opset);

  // With an input of unknown rank, check the equation against what is known
  // first, so that a fault of the equation wins over the missing shape.
  const bool any_missing = std::any_of(inputs.begin(), inputs.end(), [](const auto& in) { return !in.dims; });
  if (any_missing) {
    // Holds the input index and ellipsis rank of the first known input with an ellipsis; later
    // ones must match that rank exactly.
    std::optional<std::pair<size_t, size_t>> first_ellipsis;
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (!inputs[i].dims) continue;
      const ParsedTerm& t = parsed->inputs[i];
      const size_t labels = t.named_labels(), rank = inputs[i].dims->size();
      if (!t.has_ellipsis) {
        if (rank != labels) return fail(E::RankMismatch{i, rank, labels, false});
        continue;
      }
      // An ellipsis may cover no dimensions, so rank equal to the label count is accepted. With
      // two labels, rank 5 leaves 3 for the ellipsis.
      if (rank < labels) return fail(E::RankMismatch{i, rank, labels, true});
      if (!first_ellipsis)
        first_ellipsis = {i, rank - labels};
      else if (rank - labels != first_ellipsis->second)
        return fail(E::EllipsisRankMismatch{i, rank - labels, first_ellipsis->first, first_ellipsis->second});
    }
    // When no input of known rank has an ellipsis, those of unknown rank are tried as if theirs
    // covered nothing.
    const size_t ell = first_ellipsis ? first_ellipsis->second : 0;
    std::vector<InputMeta> metas;
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (inputs[i].dims) {
        metas.push_back(InputMeta{*inputs[i].dims});
        continue;
      }
      const ParsedTerm& t = parsed->inputs[i];
      size_t rank = t.named_labels();
      if (t.has_ellipsis && __builtin_add_overflow(rank, ell, &rank))
        return fail(E::Overflow{EinsumOverflowTarget::input_elements(i)});
      // An unknown input takes part with symbolic dims only, so it adds no fixed extent that could
      // conflict with the others.
      metas.push_back(InputMeta{std::vector<EinsumDimension>(rank, EinsumDimension::symbolic())});
    }
    // Only the error matters; the trial plan is dropped. The parsed equation is passed as a copy
    // because the real planning below still needs it.
    auto probe = build_shape_plan(equation, *parsed, metas, schema == EinsumSchema::Einsum28);
    if (!probe) return std::unexpected(std::move(probe).error());
  }

  std::optional<DataType> established;
  std::optional<size_t> first_untyped;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& dt = inputs[i].dtype;
    if (!dt) {
      // Remembered rather than returned at once, so that an inadmissible or mismatched type on a
      // later input is reported first.
      if (!first_untyped) first_untyped = i;
      continue;
    }
    if (!schema_admits(schema, *dt))
      return std::unexpected(EinsumOpsetPlanError(E::for_schema(equation, E::DtypeNotAdmitted{i, *dt}, schema)));
    if (!established)
      established = *dt;
    else if (*dt != *established)
      return fail(E::DtypeMismatch{i, *dt, *established});
  }
  if (first_untyped) return fail(E::MissingDtype{*first_untyped});
  for (size_t i = 0; i < inputs.size(); ++i)
    if (!inputs[i].dims) return fail(E::MissingShape{i});

  std::vector<InputMeta> metas;
  metas.reserve(inputs.size());
  for (const auto& in : inputs) metas.push_back(InputMeta{*in.dims});
  // Every input has dims by now, so this plan uses the callers' own dims and none of the trial's
  // substitutes.
  auto plan = build_shape_plan(equation, std::move(*parsed), metas, schema == EinsumSchema::Einsum28);
  if (!plan) return std::unexpected(std::move(plan).error());
  return EinsumPlan{std::move(*plan), *established};
}

std::expected<std::optional<EinsumConcreteContractionTreePlan>, EinsumConcretePlanError>
EinsumShapePlan::resolve_concrete_contraction_tree(std::span<const std::vector<uint64_t>> dims,
                                                   size_t element_size) const {
  // Comes before the element size test, so a plan without a tree gives an empty result even for
  // size 0.
  if (!semantic.contraction_tree) return std::optional<EinsumConcreteContractionTreePlan>();
  if (element_size == 0)
    return std::unexpected(EinsumConcretePlanError(EinsumConcretePlanErrorCases::ElementSize{equation, element_size}));
  auto extents = resolve_concrete_axes(dims);
  if (!extents) return std::unexpected(EinsumConcretePlanError(std::move(extents).error()));
  const std::vector<std::vector<uint64_t>> input_dims(dims.begin(), dims.end());
  return std::optional(semantic.contraction_tree->resolve(*extents, input_dims, operands, element_size));
}

}  // namespace tarnel_ir::einsum
