// EinsumShapePlan: the fixed description of one Einsum node. It names every
// axis, maps each input's dimensions onto them, merges the extents known when
// the node is planned, orders the output, and classifies the contraction into
// the execution form the kernel runs. Extents unknown at planning time are
// settled against actual dims later (resolve.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ir/einsum/dimension.h"
#include "ir/einsum/equation.h"
#include "ir/einsum/tree_plan.h"
#include "ir/fault.h"

namespace tarnel_ir::einsum {

// What the planner is told of one input: one entry per dimension.
struct InputMeta {
  std::vector<EinsumDimension> dims;
};

// One occurrence of an axis: input index and dimension position in it.
struct EinsumAxisRef {
  size_t input = 0;
  size_t position = 0;
  bool operator==(const EinsumAxisRef&) const = default;
};

// One distinct axis of one input; several positions mean a repeated label
// (a diagonal).
struct EinsumOperandAxis {
  EinsumDimension dimension;  // the first fixed extent among its occurrences
  std::vector<size_t> positions;
  EinsumAxis axis;
};

struct EinsumOperandPlan {
  std::optional<uint64_t> elements;  // 0 when any dim is fixed at 0
  std::vector<EinsumDimension> dims;
  std::vector<EinsumAxis> axes;                // one per input dimension, in term order
  std::vector<EinsumOperandAxis> unique_axes;  // first-occurrence order
  std::vector<size_t> diagonal_axes;           // indices into unique_axes
  size_t input = 0;
  size_t rank = 0;
  size_t ellipsis_rank = 0;
  bool has_ellipsis = false;
};

// Labels must agree in extent; ellipsis axes broadcast.
enum class EinsumMergeRule : uint8_t { Equal, Broadcast };

struct EinsumLogicalAxis {
  EinsumDimension dimension;
  std::optional<size_t> output_position;  // none: summed over
  std::vector<EinsumAxisRef> references;  // input order, then position order
  EinsumAxis axis;
  EinsumAxisRef witness;  // the occurrence whose extent the merge adopted
  EinsumMergeRule rule = EinsumMergeRule::Equal;
};

// How the generic strided route walks one input.
struct EinsumOperandIndexProgram {
  std::vector<size_t> axis_positions;  // per input dimension: index in iteration_axes
  std::vector<bool> ellipsis_flags;
  size_t input = 0;
};

struct EinsumReductionPlan {
  std::vector<EinsumAxis> axes;                   // output axes, then reduced axes
  std::vector<std::vector<size_t>> operand_axes;  // per input, per unique axis: index in axes
  size_t retained = 0;
};

// A two-input contraction flattened to batched matrix multiplication.
struct EinsumContractionPlan {
  std::optional<uint64_t> batch, m, k, n;
  std::vector<EinsumAxis> batch_axes, m_axes, n_axes, k_axes;
  std::vector<std::optional<size_t>> a_positions;  // batch, m, k: index in A's unique_axes
  std::vector<std::optional<size_t>> b_positions;  // batch, k, n: index in B's unique_axes
  std::vector<size_t> output_permutation;          // per output axis: index in batch ++ m ++ n
  std::vector<EinsumDimension> batch_dims;
};

// The execution form the kernel's route choice reads.
struct EinsumPlanningClassification {
  struct Permutation {
    std::vector<size_t> permutation;
    size_t input;
  };
  struct DiagonalPermutation {
    std::vector<size_t> permutation;
    size_t input;
  };
  struct Reduction {};
  struct Gemm {
    EinsumContractionPlan plan;
  };
  // Axes summed over several inputs in a way one matrix product cannot express.
  struct ContractionTree {
    LazyContractionTree plan;
  };
  std::variant<Permutation, DiagonalPermutation, Reduction, Gemm, ContractionTree> v;
};

// The same decision as seen by consumers of the per-form data.
struct EinsumClassification {
  struct Permutation {
    std::vector<size_t> permutation;
  };
  struct DiagonalPermutation {
    std::vector<size_t> permutation;
  };
  struct Reduction {
    EinsumReductionPlan plan;
  };
  struct Contraction {
    EinsumContractionPlan plan;
  };
  std::variant<Permutation, DiagonalPermutation, Reduction, Contraction> v;
};

struct EinsumSemanticPlan {
  LazyContractionTree contraction_tree;  // two or more inputs
  std::vector<EinsumAxis> iteration_axes;  // output axes, then reduced axes
  std::vector<EinsumOperandIndexProgram> index_programs;
  size_t output_rank = 0;
};

// Why output dims over a caller's dimension type could not be resolved: the
// caller's own broadcast error, or inputs that do not fit the plan.
template <class Err>
struct EinsumOutputShapeError {
  struct InputCount {
    size_t planned, supplied;
  };
  struct InputRank {
    size_t input, planned, supplied;
  };
  std::variant<Err, InputCount, InputRank> v;
};

struct EinsumShapePlan {
  std::optional<uint64_t> output_elements;  // 1 for a scalar output
  EinsumSemanticPlan semantic;
  EinsumPlanningClassification planning;
  EinsumClassification classification;
  std::string equation;  // normalised
  std::vector<EinsumOperandPlan> operands;
  std::vector<EinsumLogicalAxis> logical_axes;  // logical order
  std::vector<EinsumAxis> output_axes;
  std::vector<EinsumDimension> output_dims;
  std::vector<EinsumAxis> reduced_axes;  // logical order
  bool admits_bfloat16 = false;

  // The logical axis of an axis of this plan.
  const EinsumLogicalAxis& logical(const EinsumAxis& axis) const;

  // With the extents of an execution (one list per input): every axis's
  // extent, the output extents, and the GEMM geometry (none unless the plan
  // is a GEMM). Fixed planning extents must match; labels must agree and
  // ellipsis axes broadcast.
  EinsumResult<std::map<EinsumAxis, uint64_t>> resolve_concrete_axes(std::span<const std::vector<uint64_t>> dims) const;
  EinsumResult<std::vector<uint64_t>> resolve_concrete_output_shape(std::span<const std::vector<uint64_t>> dims) const;
  EinsumResult<std::optional<EinsumConcreteGemmGeometry>> resolve_concrete_gemm_geometry(
      std::span<const std::vector<uint64_t>> dims) const;
  // The contraction tree re-scored for an execution (none without a tree);
  // `element_size` is the bytes of one accumulated element and must not be 0.
  std::expected<std::optional<EinsumConcreteContractionTreePlan>, EinsumConcretePlanError>
  resolve_concrete_contraction_tree(std::span<const std::vector<uint64_t>> dims, size_t element_size) const;

  // Output dims over any dimension type. `broadcast(running, dim)` merges the
  // inputs' ellipsis dims and returns std::expected<Dim, Err>; a label's dim
  // is copied from the occurrence the planner adopted. Other occurrences are
  // neither compared nor unified here.
  template <class Dim, class Broadcast>
  auto resolve_output_shape(std::span<const std::vector<Dim>> inputs, Broadcast&& broadcast) const -> std::expected<
      std::vector<Dim>,
      EinsumOutputShapeError<typename std::invoke_result_t<Broadcast&, const Dim&, const Dim&>::error_type>>;
};

// Plans a parsed equation; one InputMeta per input term.
EinsumResult<EinsumShapePlan> build_shape_plan(std::string_view equation, ParsedEquation parsed,
                                               const std::vector<InputMeta>& inputs, bool admits_bfloat16,
                                               const EinsumTreePlanningLimits& limits = {});

// The product of the axes' extents: 0 when any is 0 (nothing multiplied),
// 1 for no axes, an Overflow error of `target` at the first overflow.
EinsumResult<uint64_t> concrete_axis_product(std::string_view equation, std::span<const EinsumAxis> axes,
                                             const std::map<EinsumAxis, uint64_t>& extents,
                                             EinsumOverflowTarget target);

template <class Dim, class Broadcast>
auto EinsumShapePlan::resolve_output_shape(std::span<const std::vector<Dim>> inputs, Broadcast&& broadcast) const
    -> std::expected<
        std::vector<Dim>,
        EinsumOutputShapeError<typename std::invoke_result_t<Broadcast&, const Dim&, const Dim&>::error_type>> {
  using Err = typename std::invoke_result_t<Broadcast&, const Dim&, const Dim&>::error_type;
  using Out = EinsumOutputShapeError<Err>;
  if (inputs.size() != operands.size())
    return std::unexpected(Out{typename Out::InputCount{operands.size(), inputs.size()}});
  for (size_t i = 0; i < inputs.size(); ++i)
    if (inputs[i].size() != operands[i].rank)
      return std::unexpected(Out{typename Out::InputRank{i, operands[i].rank, inputs[i].size()}});
  std::optional<std::vector<Dim>> running;
  for (const EinsumOperandPlan& op : operands) {
    if (!op.has_ellipsis) continue;
    std::vector<const Dim*> mine;
    for (size_t p = 0; p < op.axes.size(); ++p)
      if (op.axes[p].is_ellipsis()) mine.push_back(&inputs[op.input][p]);
    if (!running) {
      running.emplace();
      for (const Dim* d : mine) running->push_back(*d);
      continue;
    }
    for (size_t k = 0; k < mine.size(); ++k) {
      auto merged = broadcast(std::as_const((*running)[k]), *mine[k]);
      if (!merged) return std::unexpected(Out{std::move(merged).error()});
      (*running)[k] = std::move(*merged);
    }
  }
  std::vector<Dim> out;
  out.reserve(output_axes.size());
  for (const EinsumAxis& a : output_axes) {
    if (const EinsumEllipsis* e = a.as_ellipsis()) {
      if (!running || e->index >= running->size())
        fault("internal error: entered unreachable code: broadcast rule belongs to ellipsis");
      out.push_back((*running)[e->index]);
    } else {
      const EinsumAxisRef& w = logical(a).witness;
      out.push_back(inputs[w.input][w.position]);
    }
  }
  return out;
}

}  // namespace tarnel_ir::einsum
