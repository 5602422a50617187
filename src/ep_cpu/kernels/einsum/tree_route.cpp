/*
 * Decides whether an Einsum call runs as a contraction tree or through the caller's generic loops,
 * then runs it. The entry point looks up a remembered choice by accumulator width and shapes; on a
 * miss, candidates are costed, their workspace is estimated, and the cheapest one within
 * `kTreeWorkspaceLimit` is taken. The element type then selects the typed executor. When no
 * candidate qualifies, the generic callback runs instead, and the returned code names the route
 * that was used. Errors while choosing fail the call, whereas an error while running the tree
 * falls back to the generic loops.
 */
#include "ep_cpu/kernels/einsum/tree_route.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/einsum/tree_exec.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::einsum {

using tarnel_ir::cat;
using tarnel_ir::DataType;
using tarnel_ir::einsum::EinsumContractionTreePlan;

// Bytes per element of the type sums are held in, which can be wider than the stored type. Zero
// means trees do not support the type. The non-zero cases must match the cases in `run_typed`.
size_t tree_accumulator_width(DataType dtype) {
  switch (dtype) {
    case DataType::Uint8:
    case DataType::Int8:
      return 1;
    case DataType::Uint16:
    case DataType::Int16:
      return 2;
    case DataType::Float32:
    case DataType::Int32:
    case DataType::Uint32:
    // Both 16-bit float types are accumulated as f32, so an intermediate element takes 4 bytes
    // rather than the stored 2.
    case DataType::Float16:
    case DataType::BFloat16:
      return 4;
    case DataType::Int64:
    case DataType::Float64:
    case DataType::Uint64:
      return 8;
    default:
      return 0;
  }
}

namespace {

// Maps the run-time type to an instance of the typed executor. Every case returns, so none falls
// through to the next.
Result<void> run_typed(DataType dtype, const TreeKernelView& kernel, std::span<const TensorView> inputs,
                       std::span<const TensorMut> outputs, const EinsumSupportedContractionTreeCandidate& candidate,
                       uint64_t admitted) {
  switch (dtype) {
#define TARNEL_TREE_CASE(DT, T) \
  case DataType::DT:            \
    return execute_contraction_tree_typed<T>(kernel, inputs, outputs, candidate, admitted, kTreeWorkspaceLimit);
    TARNEL_TREE_CASE(Float32, float)
    TARNEL_TREE_CASE(Uint8, uint8_t)
    TARNEL_TREE_CASE(Int8, int8_t)
    TARNEL_TREE_CASE(Uint16, uint16_t)
    TARNEL_TREE_CASE(Int16, int16_t)
    TARNEL_TREE_CASE(Int32, int32_t)
    TARNEL_TREE_CASE(Int64, int64_t)
    TARNEL_TREE_CASE(Float16, tarnel_ir::f16)
    TARNEL_TREE_CASE(Float64, double)
    TARNEL_TREE_CASE(Uint32, uint32_t)
    TARNEL_TREE_CASE(Uint64, uint64_t)
    TARNEL_TREE_CASE(BFloat16, tarnel_ir::bf16)
#undef TARNEL_TREE_CASE
    default:
      return std::unexpected(dtype::unsupported_dtype("Einsum", dtype));
  }
}

// The workspace a candidate keeps: the output plus each slot at its largest
// tenant (tenants of one slot never live together), in bytes of `width`.
Result<uint64_t> estimate_workspace(const TreeKernelView& kernel, const TensorMut& output,
                                    const EinsumSupportedContractionTreeCandidate& c, size_t width) {
  // Starting at 1 makes an output without dimensions count as one element.
  uint64_t out_elements = 1;
  for (uint64_t d : output.dims)
    if (__builtin_mul_overflow(out_elements, d, &out_elements))
      return std::unexpected(tree_count_overflow("contraction-tree output"));
  std::vector<uint64_t> slot_max(c.retained_slot_count(), 0);
  for (const auto& t : c.temporaries) {
    const std::vector<uint64_t> extents = TARNEL_TRY(tree_axes_shape(kernel, t.axes));
    uint64_t elements = 1;
    for (uint64_t e : extents)
      if (__builtin_mul_overflow(elements, e, &elements))
        return std::unexpected(tree_count_overflow("contraction-tree retained temporary slot"));
    // The slot number comes from the candidate, so it is checked before it indexes `slot_max`; a
    // bad one becomes an error instead of a write out of bounds.
    if (t.slot >= slot_max.size())
      return tarnel_ep_api::fail(
          cat("Einsum `", kernel.equation, "` contraction candidate references missing retained slot ", t.slot));
    slot_max[t.slot] = std::max(slot_max[t.slot], elements);
  }
  // The total stays in elements until the final multiply. With an output of 10, a slot whose
  // tenants need 100 and 60, another needing 40, and a width of 4, this gives (10 + 100 + 40) * 4
  // = 600 bytes.
  uint64_t total = out_elements, bytes;
  for (uint64_t s : slot_max)
    if (__builtin_add_overflow(total, s, &total))
      return std::unexpected(tree_geometry_overflow(kernel.equation, "contraction-tree retained workspace"));
  if (__builtin_mul_overflow(total, uint64_t{width}, &bytes))
    return std::unexpected(tree_geometry_overflow(kernel.equation, "contraction-tree retained workspace"));
  return bytes;
}

// What the route decided for one set of shapes: the candidate to run (none:
// the GenericNative loops), its admitted workspace and the call's extents.
// The concrete plan is kept because a greedy plan's re-searched trees live
// in it.
struct TreeChoice {
  std::shared_ptr<const tarnel_ir::einsum::EinsumConcreteContractionTreePlan> concrete;
  // Borrowed pointer, into either the plan's tree or `concrete`, so both must outlive its use.
  const EinsumSupportedContractionTreeCandidate* structure = nullptr;
  uint64_t admitted = 0;
  std::map<EinsumAxis, uint64_t> extents;
};

// Returns a non-null choice on success. One with a null `structure` is a valid answer meaning the
// generic loops, and it can be remembered like any other.
Result<std::shared_ptr<const TreeChoice>> choose_tree(std::string_view equation, const EinsumShapePlan& plan,
                                                      const std::vector<std::vector<uint64_t>>& shapes,
                                                      const TensorMut& output, const EinsumContractionTreePlan& tree,
                                                      size_t width) {
  auto choice = std::make_shared<TreeChoice>();
  auto concrete = plan.resolve_concrete_contraction_tree(shapes, width);
  if (!concrete)
    return tarnel_ep_api::fail(
        cat("Einsum `", equation, "` could not resolve its concrete contraction tree: ", concrete.error().message()));
  if (!*concrete) return choice;
  // The plan moves to its final heap location before any pointer into its candidates is taken
  // below.
  choice->concrete = std::make_shared<const tarnel_ir::einsum::EinsumConcreteContractionTreePlan>(std::move(**concrete));
  const auto& cplan = *choice->concrete;
  // Resolution above succeeded, so the extents do too.
  auto extents = plan.resolve_concrete_axes(shapes);
  if (!extents) return tarnel_ep_api::fail(cat("Einsum `", equation, "` ", extents.error().message()));
  choice->extents = std::move(*extents);
  const TreeKernelView kernel{equation, plan, choice->extents};

  // Structure by id: the planned supported trees, and the trees a greedy
  // plan found again with this call's extents, which need not be among them.
  std::map<std::string, const EinsumSupportedContractionTreeCandidate*> structure;
  for (const auto& c : tree.candidates)
    if (const auto* s = c.supported()) structure[c.id] = s;
  // Runs second on purpose: where an id appears in both lists, the tree searched with this call's
  // extents replaces the planned one.
  for (const auto& c : cplan.candidates)
    if (c.structure) structure[c.id] = &*c.structure;

  // Estimates are made for every costed candidate before any is ranked, so the `estimates.at`
  // lookups below always find their id. An overflow or an unmatched id ends the whole choice with
  // an error.
  std::map<std::string, uint64_t> estimates;
  for (const auto& c : cplan.candidates) {
    if (!c.cost) continue;
    auto it = structure.find(c.id);
    if (it == structure.end())
      return tarnel_ep_api::fail(cat("Einsum `", equation, "` concrete contraction candidate `", c.id,
                                     "` has no matching supported structural plan"));
    estimates[c.id] = TARNEL_TRY(estimate_workspace(kernel, output, *it->second, width));
  }

  const tarnel_ir::einsum::EinsumConcreteContractionTreeCandidate* best = nullptr;
  for (const auto& c : cplan.candidates) {
    if (!c.cost || estimates.at(c.id) > kTreeWorkspaceLimit) continue;
    if (!best) {
      best = &c;
      continue;
    }
    const auto ord = tarnel_ir::einsum::EinsumResolvedContractionCost::compare(*best->cost, *c.cost);
    // A positive order means the current best costs more. Equal costs go to the smaller id, so
    // with a tie between "b" and "a" the result is "a" whichever is listed first.
    if (ord > 0 || (ord == 0 && best->id > c.id)) best = &c;
  }
  // Reached with no best when each candidate either lacks a cost or exceeds the workspace limit.
  if (!best) return choice;
  auto it = structure.find(best->id);
  if (it == structure.end())
    return tarnel_ep_api::fail(cat("Einsum `", equation, "` selected contraction candidate `", best->id,
                                   "` without a matching supported structural plan"));
  choice->structure = it->second;
  choice->admitted = estimates.at(best->id);
  return choice;
}

}  // namespace

Result<uint8_t> execute_contraction_tree_or_generic(std::string_view equation, const EinsumShapePlan& plan,
                                                    std::span<const TensorView> inputs,
                                                    std::span<const TensorMut> outputs,
                                                    const EinsumContractionTreePlan& tree,
                                                    const std::function<Result<void>()>& generic_native) {
  // An error from the generic loops goes back to the caller, since there is no further route to
  // try.
  auto generic = [&]() -> Result<uint8_t> {
    TARNEL_TRY(generic_native());
    return kRouteGenericNative;
  };
  // This test and the next come before the type check, so calls that go straight to the generic
  // loops are not refused for a type that trees lack.
  if (tree.strategy == tarnel_ir::einsum::EinsumContractionTreeStrategy::Failed) return generic();
  if (inputs.empty() || outputs.empty()) return generic();
  const DataType dtype = inputs.front().dtype;
  const size_t width = tree_accumulator_width(dtype);
  if (width == 0) return std::unexpected(dtype::unsupported_dtype("Einsum", dtype));
  std::vector<std::vector<uint64_t>> shapes;
  for (const TensorView& v : inputs) shapes.emplace_back(v.dims.begin(), v.dims.end());

  // Re-scoring every candidate and estimating its workspace costs far more
  // than a small step (1680 candidates for five inputs), and calls mostly
  // repeat their shapes: the plan's tree keeps the choice for the last ones.
  const tarnel_ir::einsum::LazyContractionTree& lazy = plan.semantic.contraction_tree;
  // Compares addresses: the memo belongs to the plan's own tree, and a remembered choice may point
  // into that tree. A call with another tree neither reads nor fills it.
  const bool own_tree = lazy.has_value() && &*lazy == &tree;
  // Each shape is preceded by its rank to keep keys distinct. At width 4, shapes {2,3},{4} give
  // 4,2,2,2,3,1,4 while {2},{3,4} give 4,2,1,2,2,3,4; without ranks the two would be equal.
  std::vector<uint64_t> key{width, shapes.size()};
  for (const auto& s : shapes) {
    key.push_back(s.size());
    key.insert(key.end(), s.begin(), s.end());
  }
  // The output's dimensions enter the workspace estimate, so they must be part of the key too.
  key.push_back(outputs.front().dims.size());
  key.insert(key.end(), outputs.front().dims.begin(), outputs.front().dims.end());
  std::shared_ptr<const TreeChoice> choice;
  // The memo hands back an untyped pointer; the cast relies on `keep` below storing a
  // `TreeChoice`.
  if (own_tree) choice = std::static_pointer_cast<const TreeChoice>(lazy.memo(key));
  if (!choice) {
    choice = TARNEL_TRY(choose_tree(equation, plan, shapes, outputs.front(), tree, width));
    if (own_tree) lazy.keep(std::move(key), choice);
  }
  if (!choice->structure) return generic();
  const TreeKernelView kernel{equation, plan, choice->extents};
  // A tree that fails at run time leaves the equation to the loops that
  // handle every equation, rather than failing the call.
  if (!run_typed(dtype, kernel, inputs, outputs, *choice->structure, choice->admitted)) return generic();
  // The Failed strategy returned at the top, so whatever is not Exact here is reported as greedy.
  return tree.strategy == tarnel_ir::einsum::EinsumContractionTreeStrategy::Exact ? kRouteTreeExact
                                                                                   : kRouteTreeGreedy;
}

}  // namespace tarnel_ep_cpu::kernels::einsum
