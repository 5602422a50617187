/*
 * Builds the shape plan of an equation from its parsed terms and the extents known at planning
 * time. The numbered steps of build_shape_plan depend on each other: ranks fix the ellipsis
 * expansion, operands and axis references follow, then the output axes, the merged logical axes,
 * and last the classification and index programs. Bad equations and shapes come back as
 * EinsumPlanError, while broken internal assumptions fault. A symbolic extent is carried as an
 * empty optional and can leave the element counts and flattened sizes unknown.
 */
#include "ir/einsum/plan.h"

#include <algorithm>
#include <set>

#include "ir/einsum/tree.h"
#include "ir/fault.h"

namespace tarnel_ir::einsum {

namespace {

using E = EinsumPlanError;

// The element count of a list of planning-time extents: 0 as soon as any is
// fixed at 0 (whatever the others are), none at the first symbolic one, and
// an error when the fixed product before it overflows.
EinsumResult<std::optional<uint64_t>> count_elements(std::string_view equation,
                                                     const std::vector<EinsumDimension>& dims,
                                                     EinsumOverflowTarget target) {
  // A separate pass, because the product loop could stop at a symbolic extent or overflow before
  // it met a later zero: [2^40, 2^40, 0] has to count 0.
  for (const EinsumDimension& d : dims)
    if (d.fixed == 0u) return std::optional<uint64_t>(0);
  // Starting from 1 makes an empty list, a scalar, count one element.
  uint64_t product = 1;
  for (const EinsumDimension& d : dims) {
    // Extents to the right of the first symbolic one are not multiplied, so an overflow among them
    // goes unreported here.
    if (!d.fixed) return std::optional<uint64_t>();
    if (__builtin_mul_overflow(product, *d.fixed, &product)) return std::unexpected(E(equation, E::Overflow{target}));
  }
  return std::optional<uint64_t>(product);
}

// Carries the equation text that each error quotes. It holds a view and a reference, so it must
// not outlive the call that made it.
struct Builder {
  std::string_view equation;
  const std::vector<InputMeta>& inputs;

  std::unexpected<EinsumPlanError> fail(E::Kind kind) const { return std::unexpected(E(equation, std::move(kind))); }
};

}  // namespace

// Binary search, which relies on logical_axes being sorted. It can be used only once step 6 has
// filled that list.
const EinsumLogicalAxis& EinsumShapePlan::logical(const EinsumAxis& axis) const {
  auto it = std::lower_bound(logical_axes.begin(), logical_axes.end(), axis,
                             [](const EinsumLogicalAxis& l, const EinsumAxis& a) { return l.axis < a; });
  // lower_bound finds the first axis not less than the wanted one, so equality still needs its own
  // check.
  if (it == logical_axes.end() || it->axis != axis) fault("Einsum plan has no logical axis for an axis it names");
  return *it;
}

// Reads only the dims of `inputs`; element types are not checked, and admits_bfloat16 is merely
// recorded in the plan. The terms come from `parsed`, while `equation` serves as error context and
// is copied into the plan. With several mistakes present, the earliest step that notices one
// decides which error is returned.
EinsumResult<EinsumShapePlan> build_shape_plan(std::string_view equation, ParsedEquation parsed,
                                               const std::vector<InputMeta>& inputs, bool admits_bfloat16,
                                               const EinsumTreePlanningLimits& limits) {
  const Builder b{equation, inputs};
  const size_t n = parsed.inputs.size();
  // A mismatch is a caller's mistake rather than a bad equation, so it faults instead of returning
  // an error.
  if (inputs.size() != n) fault("Einsum planning needs one input description per input term");

  // 1. Ranks and the common ellipsis expansion.
  std::optional<std::pair<size_t, size_t>> first_ellipsis;  // (term, expansion rank)
  for (size_t i = 0; i < n; ++i) {
    const ParsedTerm& t = parsed.inputs[i];
    const size_t labels = t.named_labels(), rank = inputs[i].dims.size();
    if (!t.has_ellipsis) {
      if (rank != labels) return b.fail(E::RankMismatch{i, rank, labels, false});
      continue;
    }
    if (rank < labels) return b.fail(E::RankMismatch{i, rank, labels, true});
    // Cannot wrap, since rank is at least labels here. For "i...j", rank 4 gives an expansion of 2
    // and rank 2 gives 0.
    const size_t e = rank - labels;
    if (!first_ellipsis)
      first_ellipsis = {i, e};
    else if (e != first_ellipsis->second)
      return b.fail(E::EllipsisRankMismatch{i, e, first_ellipsis->first, first_ellipsis->second});
  }
  // Also 0 when only the output has an ellipsis, which then expands to no axes.
  const size_t ell = first_ellipsis ? first_ellipsis->second : 0;

  // 2. Input axes and their occurrences.
  EinsumShapePlan plan;
  plan.equation = std::string(equation);
  plan.admits_bfloat16 = admits_bfloat16;
  // The ordered map gives step 6 its axes already sorted, as logical() requires. The references of
  // one axis stand in input order, then by position.
  std::map<EinsumAxis, std::vector<EinsumAxisRef>> refs;
  for (size_t i = 0; i < n; ++i) {
    const ParsedTerm& t = parsed.inputs[i];
    EinsumOperandPlan op;
    op.input = i;
    op.dims = inputs[i].dims;
    op.rank = op.dims.size();
    op.has_ellipsis = t.has_ellipsis;
    op.ellipsis_rank = t.has_ellipsis ? ell : 0;
    // The three loops below give one axis per dimension, so axes[p] describes dims[p]; step 1 made
    // the lengths equal. "i...j" at rank 4 becomes i, ellipsis 0, ellipsis 1, j.
    for (EinsumLabel l : t.before) op.axes.push_back(EinsumAxis{l});
    if (t.has_ellipsis)
      for (size_t k = 0; k < ell; ++k) op.axes.push_back(EinsumAxis::ellipsis(k));
    for (EinsumLabel l : t.after) op.axes.push_back(EinsumAxis{l});
    for (size_t p = 0; p < op.axes.size(); ++p) refs[op.axes[p]].push_back({i, p});
    auto elements = count_elements(equation, op.dims, EinsumOverflowTarget::input_elements(i));
    if (!elements) return std::unexpected(std::move(elements).error());
    op.elements = *elements;
    // Folds repeated labels of one operand: "iij" gets i with positions 0 and 1, and j with
    // position 2.
    for (size_t p = 0; p < op.axes.size(); ++p) {
      auto it = std::find_if(op.unique_axes.begin(), op.unique_axes.end(),
                             [&](const EinsumOperandAxis& u) { return u.axis == op.axes[p]; });
      if (it == op.unique_axes.end()) {
        op.unique_axes.push_back({op.dims[p], {p}, op.axes[p]});
      } else {
        it->positions.push_back(p);
        // Keeps the first fixed extent among the repeats. Two different fixed ones are not noticed
        // here but in step 6.
        if (!it->dimension.is_fixed()) it->dimension = op.dims[p];
      }
    }
    for (size_t u = 0; u < op.unique_axes.size(); ++u)
      if (op.unique_axes[u].positions.size() > 1) op.diagonal_axes.push_back(u);
    plan.operands.push_back(std::move(op));
  }

  // 3. How often each label occurs over all input terms.
  std::map<EinsumLabel, size_t> label_counts;
  for (const ParsedTerm& t : parsed.inputs) {
    for (const auto* list : {&t.before, &t.after}) {
      for (EinsumLabel l : *list) {
        // Counts occurrences, not inputs, so "ii" counts i twice and an implicit output leaves it
        // out.
        size_t& c = label_counts[l];
        if (__builtin_add_overflow(c, size_t{1}, &c)) return b.fail(E::LabelCountOverflow{l});
      }
    }
  }

  // 4. Output axes.
  if (!parsed.output) {
    // The implicit output is the ellipsis axes, then the labels seen exactly once, in byte order:
    // "ba,ac" counts a twice and gives "bc".
    for (size_t k = 0; k < ell; ++k) plan.output_axes.push_back(EinsumAxis::ellipsis(k));
    for (const auto& [label, count] : label_counts)
      if (count == 1) plan.output_axes.push_back(EinsumAxis{label});
  } else {
    const ParsedTerm& out = *parsed.output;
    // Compares with everything placed so far, so a repeat across the ellipsis, as in
    // "i...->i...i", is caught too.
    auto place = [&](EinsumLabel l) -> EinsumResult<void> {
      const EinsumAxis axis{l};
      if (std::find(plan.output_axes.begin(), plan.output_axes.end(), axis) != plan.output_axes.end())
        return b.fail(E::DuplicateOutputLabel{l});
      if (!label_counts.contains(l)) return b.fail(E::UnmatchedOutputLabel{l});
      plan.output_axes.push_back(axis);
      return {};
    };
    for (EinsumLabel l : out.before)
      if (auto r = place(l); !r) return std::unexpected(std::move(r).error());
    // If the inputs have an ellipsis and an explicit output has none, its axes get no output
    // position and step 8 lists them as reduced.
    if (out.has_ellipsis)
      for (size_t k = 0; k < ell; ++k) plan.output_axes.push_back(EinsumAxis::ellipsis(k));
    for (EinsumLabel l : out.after)
      if (auto r = place(l); !r) return std::unexpected(std::move(r).error());
  }

  // 5. Output positions.
  std::map<EinsumAxis, size_t> output_position;
  for (size_t p = 0; p < plan.output_axes.size(); ++p) output_position[plan.output_axes[p]] = p;

  // 6. Logical axes with their merged extents.
  auto dim_of = [&](const EinsumAxisRef& r) { return inputs[r.input].dims[r.position]; };
  // Covers every axis an input names. Each output axis is among them, since labels were matched in
  // step 4 and ellipsis axes exist only if an input has them, so the lookups in step 7 succeed.
  for (const auto& [axis, references] : refs) {
    EinsumLogicalAxis la;
    la.axis = axis;
    la.references = references;
    if (auto it = output_position.find(axis); it != output_position.end()) la.output_position = it->second;
    if (const EinsumLabel* label = axis.as_label()) {
      la.rule = EinsumMergeRule::Equal;
      la.dimension = EinsumDimension::symbolic();
      // Stays only when every occurrence is symbolic; the first fixed extent replaces it.
      la.witness = references.back();
      bool found = false;
      for (const EinsumAxisRef& r : references) {
        // Labels do not broadcast. Extents [symbolic, 4, 4] merge to 4 with the second occurrence
        // as witness, while [1, 4] is an error naming both places.
        const EinsumDimension d = dim_of(r);
        if (!d.fixed) continue;
        if (!found) {
          found = true;
          la.dimension = d;
          la.witness = r;
        } else if (*d.fixed != *la.dimension.fixed) {
          return b.fail(E::LabelExtentMismatch{*label, la.witness.input, la.witness.position, *la.dimension.fixed,
                                               r.input, r.position, *d.fixed});
        }
      }
    } else {
      la.rule = EinsumMergeRule::Broadcast;
      la.witness = references.front();
      la.dimension = dim_of(references.front());
      for (size_t k = 1; k < references.size(); ++k) {
        const EinsumAxisRef& r = references[k];
        const EinsumDimension x = dim_of(r);
        // A reference, so the assignments below change la.dimension itself.
        std::optional<uint64_t>& c = la.dimension.fixed;
        if (c && x.fixed) {
          // An equal extent or a 1 fits what is already there, and a running 1 gives way to any
          // other extent: [1, 3, 1] merges to 3, and [1, 0] to 0.
          if (*x.fixed == *c || *x.fixed == 1) continue;
          if (*c == 1) {
            c = x.fixed;
            la.witness = r;
            continue;
          }
          return b.fail(E::EllipsisBroadcastMismatch{axis.as_ellipsis()->index, la.witness.input, la.witness.position,
                                                     *c, r.input, r.position, *x.fixed});
        }
        // The other extent is symbolic here. A running 1 says nothing about the result, so [1,
        // symbolic] becomes symbolic, but [4, symbolic] stays 4, because only 1 or 4 could
        // broadcast with it.
        if (c) {
          if (*c == 1) {
            c.reset();
            la.witness = r;
          }
        } else if (x.fixed && *x.fixed != 1) {
          // [symbolic, 4] becomes 4 by the same reasoning, while a fixed 1 leaves the extent
          // symbolic.
          c = x.fixed;
          la.witness = r;
        }
      }
    }
    plan.logical_axes.push_back(std::move(la));
  }

  // 7. Output dims and element count.
  for (const EinsumAxis& a : plan.output_axes) plan.output_dims.push_back(plan.logical(a).dimension);
  // Can overflow although each input count fits: "i,j->ij" with both extents 2^40 would need 2^80
  // elements.
  auto out_elements = count_elements(equation, plan.output_dims,
                                     EinsumOverflowTarget::of(EinsumOverflowTarget::Kind::OutputElementCount));
  if (!out_elements) return std::unexpected(std::move(out_elements).error());
  plan.output_elements = *out_elements;

  // 8. Reduced axes.
  for (const EinsumLogicalAxis& la : plan.logical_axes)
    if (!la.output_position) plan.reduced_axes.push_back(la.axis);

  // 9. Candidate contraction trees for several inputs.
  if (n >= 2)
    plan.semantic.contraction_tree =
        LazyContractionTree([operands = plan.operands, logical = plan.logical_axes, output = plan.output_axes,
                             reduced = plan.reduced_axes, limits] {
          // Works on the closure's own copies of the lists, so it does not depend on the plan
          // object or on this call still being active.
          return tree::build_contraction_tree(operands, logical, output, reduced, limits);
        });

  // Which inputs reference an axis.
  auto inputs_of = [&](const EinsumAxis& a) {
    // A set counts an input once even if it repeats the axis: in "ii,j" the label i belongs to one
    // input.
    std::set<size_t> s;
    for (const EinsumAxisRef& r : plan.logical(a).references) s.insert(r.input);
    return s;
  };
  auto unique_index = [](const EinsumOperandPlan& op, const EinsumAxis& a) -> std::optional<size_t> {
    for (size_t u = 0; u < op.unique_axes.size(); ++u)
      if (op.unique_axes[u].axis == a) return u;
    return std::nullopt;
  };

  // 10. Classification.
  if (n == 1 && plan.reduced_axes.empty()) {
    const EinsumOperandPlan& op = plan.operands[0];
    std::vector<size_t> perm;
    // The optional holds a value, because with a single input each output axis comes from that
    // operand. perm[p] is an index into unique_axes, not a dimension: "ij->ji" gives {1, 0}, and
    // so does "iij->ji", which takes the diagonal case.
    for (const EinsumAxis& a : plan.output_axes) perm.push_back(*unique_index(op, a));
    if (op.diagonal_axes.empty()) {
      plan.planning.v = EinsumPlanningClassification::Permutation{perm, 0};
      plan.classification.v = EinsumClassification::Permutation{std::move(perm)};
    } else {
      plan.planning.v = EinsumPlanningClassification::DiagonalPermutation{perm, 0};
      plan.classification.v = EinsumClassification::DiagonalPermutation{std::move(perm)};
    }
  } else {
    // Reduced axes shared by at least two inputs. In "ij,jk->i" this is j alone; k is reduced too
    // but lives in one input.
    std::vector<EinsumAxis> contracted;
    for (const EinsumAxis& a : plan.reduced_axes)
      if (inputs_of(a).size() >= 2) contracted.push_back(a);
    EinsumReductionPlan reduction;
    reduction.axes = plan.output_axes;
    reduction.axes.insert(reduction.axes.end(), plan.reduced_axes.begin(), plan.reduced_axes.end());
    // Indexes below this are output axes, those from it on are reduced axes.
    reduction.retained = plan.output_axes.size();
    for (const EinsumOperandPlan& op : plan.operands) {
      std::vector<size_t> idx;
      // Each operand axis is either output or reduced, so the search succeeds. "ij,jk->ik" has the
      // axes i, k, j and gives {0, 2} and {2, 1}.
      for (const EinsumOperandAxis& u : op.unique_axes)
        idx.push_back(static_cast<size_t>(std::find(reduction.axes.begin(), reduction.axes.end(), u.axis) -
                                          reduction.axes.begin()));
      reduction.operand_axes.push_back(std::move(idx));
    }
    bool tree = false;
    if (contracted.empty()) {
      plan.planning.v = EinsumPlanningClassification::Reduction{};
    } else if (n != 2) {
      tree = true;
    } else {
      // An ellipsis axis may be 1 in one operand and larger in the other, which a K size shared by
      // both cannot express.
      for (const EinsumAxis& a : contracted) tree = tree || a.is_ellipsis();
      // An axis reduced from one input only, such as k in "ij,jk->i", would fit none of the batch,
      // M, K and N groups.
      for (const EinsumAxis& a : plan.reduced_axes) tree = tree || inputs_of(a).size() == 1;
    }
    if (tree) {
      // A contracted axis needs two inputs, so step 9 has set the tree by now; the fault guards
      // that link between the two steps.
      if (!plan.semantic.contraction_tree) fault("multi-operand semantic plans always include a tree");
      plan.planning.v = EinsumPlanningClassification::ContractionTree{plan.semantic.contraction_tree};
    }
    // The tree appears only in `planning`; `classification` describes the same equation as a plain
    // reduction.
    if (contracted.empty() || tree) {
      plan.classification.v = EinsumClassification::Reduction{std::move(reduction)};
    } else {
      const EinsumOperandPlan &a_op = plan.operands[0], &b_op = plan.operands[1];
      EinsumContractionPlan g;
      for (const EinsumAxis& a : plan.output_axes) {
        const bool in_a = unique_index(a_op, a).has_value(), in_b = unique_index(b_op, a).has_value();
        // In "bij,bjk->bik", b is batch, i is M and k is N. An ellipsis axis is batch even when
        // only one operand has it.
        if (a.is_ellipsis() || (in_a && in_b))
          g.batch_axes.push_back(a);
        else if (in_a)
          g.m_axes.push_back(a);
        else
          g.n_axes.push_back(a);
      }
      g.k_axes = contracted;
      // The first operand is ordered batch, M, K and the second batch, K, N. An empty position
      // marks a batch ellipsis axis the operand lacks; M, K and N axes are always found.
      for (const auto* list : {&g.batch_axes, &g.m_axes, &g.k_axes})
        for (const EinsumAxis& a : *list) g.a_positions.push_back(unique_index(a_op, a));
      for (const auto* list : {&g.batch_axes, &g.k_axes, &g.n_axes})
        for (const EinsumAxis& a : *list) g.b_positions.push_back(unique_index(b_op, a));
      // The product comes out as batch, M, N, and the permutation gives the place of each output
      // axis in that order: "ij,jk->ki" has i, k and gives {1, 0}.
      std::vector<EinsumAxis> flat = g.batch_axes;
      flat.insert(flat.end(), g.m_axes.begin(), g.m_axes.end());
      flat.insert(flat.end(), g.n_axes.begin(), g.n_axes.end());
      for (const EinsumAxis& a : plan.output_axes)
        g.output_permutation.push_back(static_cast<size_t>(std::find(flat.begin(), flat.end(), a) - flat.begin()));
      for (const EinsumAxis& a : g.batch_axes) g.batch_dims.push_back(plan.logical(a).dimension);
      using K = EinsumOverflowTarget::Kind;
      auto product = [&](const std::vector<EinsumAxis>& axes, K target) {
        std::vector<EinsumDimension> dims;
        for (const EinsumAxis& a : axes) dims.push_back(plan.logical(a).dimension);
        return count_elements(equation, dims, EinsumOverflowTarget::of(target));
      };
      const std::pair<const std::vector<EinsumAxis>*, std::pair<std::optional<uint64_t>*, K>> sizes[] = {
          {&g.batch_axes, {&g.batch, K::FlattenedGemmBatch}},
          {&g.m_axes, {&g.m, K::FlattenedGemmM}},
          {&g.k_axes, {&g.k, K::FlattenedGemmK}},
          {&g.n_axes, {&g.n, K::FlattenedGemmN}},
      };
      // An empty group counts 1. A size can overflow here although the output count did not: a
      // batch extent of 0 makes that count 0, while M may still be 2^40 * 2^40.
      for (const auto& [axes, slot] : sizes) {
        auto p = product(*axes, slot.second);
        if (!p) return std::unexpected(std::move(p).error());
        *slot.first = *p;
      }
      // Copies g, so it has to come before the next line moves it away.
      plan.planning.v = EinsumPlanningClassification::Gemm{g};
      plan.classification.v = EinsumClassification::Contraction{std::move(g)};
    }
  }

  // 11. Iteration axes and the per-input index programs.
  plan.semantic.iteration_axes = plan.output_axes;
  plan.semantic.iteration_axes.insert(plan.semantic.iteration_axes.end(), plan.reduced_axes.begin(),
                                      plan.reduced_axes.end());
  plan.semantic.output_rank = plan.output_axes.size();
  const auto& it_axes = plan.semantic.iteration_axes;
  for (const EinsumOperandPlan& op : plan.operands) {
    EinsumOperandIndexProgram prog;
    prog.input = op.input;
    // Walks axes rather than unique_axes, so a repeated label repeats its position: "ii->i" gives
    // {0, 0}, and both dimensions follow the same iteration axis.
    for (const EinsumAxis& a : op.axes) {
      prog.axis_positions.push_back(
          static_cast<size_t>(std::find(it_axes.begin(), it_axes.end(), a) - it_axes.begin()));
      // Marks dimensions that merge by broadcasting, where this input's extent may be 1 and the
      // merged extent larger.
      prog.ellipsis_flags.push_back(a.is_ellipsis());
    }
    plan.semantic.index_programs.push_back(std::move(prog));
  }
  return plan;
}

}  // namespace tarnel_ir::einsum
