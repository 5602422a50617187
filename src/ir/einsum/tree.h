// The contraction-tree planner: which pairwise trees to consider for an
// equation with two or more inputs (every ordered tree for few inputs, one
// greedy tree otherwise), how each lowers into steps, and what it costs.
// Nothing here fails outward: a search that gives up is recorded in the plan,
// a tree that cannot be lowered or scored becomes an unsupported candidate.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "ir/einsum/plan.h"
#include "ir/einsum/tree_plan.h"

namespace tarnel_ir::einsum::tree {

EinsumContractionTreePlan build_contraction_tree(const std::vector<EinsumOperandPlan>& operands,
                                                 const std::vector<EinsumLogicalAxis>& logical_axes,
                                                 const std::vector<EinsumAxis>& output_axes,
                                                 const std::vector<EinsumAxis>& reduced_axes,
                                                 const EinsumTreePlanningLimits& limits);

struct GreedyResult {
  std::vector<TreeExpr> trees;  // one tree, or none on failure
  EinsumTreeSearchStats stats;
  EinsumContractionTreeStrategy strategy = EinsumContractionTreeStrategy::Failed;
  uint8_t failure = kNoTreeSearchFailure;
};

using AxisDims = std::map<EinsumAxis, EinsumDimension>;
using AxisOperands = std::map<EinsumAxis, std::set<size_t>>;

GreedyResult greedy_tree(size_t n, const std::vector<EinsumAxis>& axes, const AxisDims& dims,
                         const AxisOperands& axis_operands, const std::set<EinsumAxis>& reduced, size_t budget);

enum class MergeScore : uint8_t { ResultElements = 0, ContractedElements = 1 };
SymbolicCount greedy_merge_score(const TreeExpr& left, const TreeExpr& right, MergeScore which,
                                 const std::vector<EinsumAxis>& axes, const AxisDims& dims,
                                 const AxisOperands& axis_operands, const std::set<EinsumAxis>& reduced);

// What lowering needs besides the tree.
struct LoweringContext {
  const std::vector<EinsumOperandPlan>& operands;
  size_t n;
  const std::vector<EinsumAxis>& global_axes;
  const AxisDims& extents;
  const AxisOperands& axis_operands;
  const std::set<EinsumAxis>& output_set;
  const std::set<EinsumAxis>& reduced;
  const std::vector<EinsumAxis>& output_axes;
};

using CandidateResult =
    std::expected<EinsumSupportedContractionTreeCandidate, EinsumContractionTreeCandidateUnsupportedReason>;

CandidateResult build_candidate(const TreeExpr& tree, const LoweringContext& ctx);

struct ScoredCost {
  EinsumContractionTreeStaticCost cost;
  std::optional<EinsumResolvedContractionCost> exact;  // when every count is fixed
};

std::expected<ScoredCost, EinsumContractionTreeCandidateUnsupportedReason> score_candidate(
    const std::vector<EinsumContractionTreeStep>& steps, const std::vector<EinsumTemporaryValuePlan>& temporaries,
    size_t element_size);

// The SymbolicCount product of planning extents. Overflow of the fixed
// factors before the first symbolic one is reported as none.
std::optional<SymbolicCount> checked_product(const std::vector<EinsumDimension>& dims);

}  // namespace tarnel_ir::einsum::tree
