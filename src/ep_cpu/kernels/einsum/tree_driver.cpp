// Runs one selected contraction-tree candidate for one element type: leaves,
// steps in order with operands released after their last reader, the
// retained-workspace check, then the output.
#include <algorithm>

#include "ep_cpu/kernels/einsum/tree_exec.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::einsum {

using tarnel_ir::cat;
using tarnel_ir::einsum::value_text;

// Evaluates a candidate by filling a table of values indexed by value id: inputs become leaves in
// the first entries, and each step reads its operands from the table and stores a dense result
// there. A temporary's vector moves from the table to its slot after its last use, and a later
// step assigned to that slot takes it up again. Within a step the order is fixed: take the output
// buffer, build accessors, evaluate, store, then release operands. After the last step the root is
// moved out, the memory still held is measured against both limits, and only then is the output
// written.
template <class T>
Result<void> execute_contraction_tree_typed(const TreeKernelView& kernel, std::span<const TensorView> inputs,
                                            std::span<const TensorMut> outputs,
                                            const EinsumSupportedContractionTreeCandidate& candidate,
                                            uint64_t admitted_bytes, uint64_t limit_bytes) {
  using A = TreeAcc<T>;
  const std::string_view eq = kernel.equation;
  const auto& steps = candidate.steps;
  const EinsumValueId final_id = candidate.final_value();

  // The table must reach the highest id any step produces as well as the final id. With inputs 0
  // and 1 and steps producing 2 and 3, top is 3 and the table has four entries.
  size_t top = final_id;
  for (const auto& s : steps) top = std::max(top, s.output());
  std::vector<std::optional<TreeValue<T>>> values(top + 1);

  for (size_t i = 0; i < inputs.size(); ++i) {
    if (i >= kernel.plan.operands.size())
      return tarnel_ep_api::fail(cat("Einsum `", eq, "` contraction tree references missing input #", i));
    // A candidate whose ids stop below the last input cannot hold it.
    if (i > top)
      return tarnel_ep_api::fail(cat("Einsum `", eq, "` contraction candidate has no value for input ", value_text(i)));
    values[i] = TARNEL_TRY(prepare_tree_leaf<T>(eq, inputs[i], kernel.plan.operands[i]));
  }

  std::vector<RetainedTreeSlot<A>> slots(candidate.retained_slot_count());
  std::vector<std::optional<TreeSlotAssignment>> assignments(top + 1);
  // Both ids are checked here, so later code can index `assignments` and `slots` with them
  // directly. If a value is listed twice, the later entry wins.
  for (const auto& t : candidate.temporaries) {
    if (t.value > top || t.slot >= slots.size())
      return tarnel_ep_api::fail(
          cat("Einsum `", eq, "` contraction candidate has an invalid temporary schedule for ", value_text(t.value)));
    assignments[t.value] = TreeSlotAssignment{t.slot, t.last_step};
  }

  for (size_t s = 0; s < steps.size(); ++s) {
    const auto& step = steps[s];
    const EinsumValueId out_id = step.output();
    const std::vector<EinsumAxis>& out_axes = step.output_axes();
    // The buffer is taken before this step's operands are released, so an output cannot receive
    // the storage of an operand it is still reading. A slot freed at step s is available from step
    // s + 1.
    std::vector<A> buffer =
        TARNEL_TRY(take_tree_output_buffer<A>(eq, out_id, out_axes, final_id, assignments, slots, kernel));
    // An occupied entry means the id belongs to an input or to an earlier step's result.
    if (values[out_id])
      return tarnel_ep_api::fail(cat("Einsum `", eq, "` contraction candidate produces ", value_text(out_id),
                                     " more than once"));
    const std::vector<EinsumValueId> operands = step.operands();
    for (EinsumValueId v : operands)
      if (v > top || !values[v])
        return tarnel_ep_api::fail(
            cat("Einsum `", eq, "` contraction candidate referenced unavailable value ", value_text(v)));
    // Kept axes come first and contracted ones after, so a single split at out_axes.size()
    // separates the two loops. For a matrix product with i=2, j=3 and summed k=4, the extents are
    // {2, 3, 4}, split into {2, 3} and {4}.
    std::vector<EinsumAxis> step_axes = out_axes;
    const auto& contracted = step.contracted_axes();
    step_axes.insert(step_axes.end(), contracted.begin(), contracted.end());
    const std::vector<uint64_t> step_extents = TARNEL_TRY(tree_axes_shape(kernel, step_axes));
    std::vector<TreeAccessor> accessors;
    for (EinsumValueId v : operands)
      accessors.push_back(TARNEL_TRY(prepare_tree_accessor<T>(eq, *values[v], step_axes, step_extents)));
    const std::span<const uint64_t> all(step_extents);
    TARNEL_TRY(evaluate_tree_product<T>(buffer, all.first(out_axes.size()), all.subspan(out_axes.size()),
                                        accessors));
    // Accessors hold raw pointers into the operand values, so they are dropped before any operand
    // is moved or destroyed.
    accessors.clear();
    std::vector<uint64_t> out_extents(step_extents.begin(),
                                      step_extents.begin() + static_cast<std::ptrdiff_t>(out_axes.size()));
    values[out_id] = DenseTreeValue<A>{out_axes, std::move(out_extents), std::move(buffer)};

    for (EinsumValueId v : operands) {
      // The last test covers a step that uses the same value for both operands: the first pass
      // releases it and the second finds the entry empty. Values with no assignment stay in the
      // table until the end.
      if (!assignments[v] || assignments[v]->last_use_step != s || !values[v]) continue;
      TreeValue<T> released = std::move(*values[v]);
      values[v].reset();
      auto* dense = std::get_if<DenseTreeValue<A>>(&released);
      // A scheduled leaf has no buffer to park, so releasing it merely drops its entry.
      if (!dense) continue;
      RetainedTreeSlot<A>& slot = slots[assignments[v]->slot];
      // The slot is still full when two values given the same slot were alive together: the second
      // was produced before the first was released, so it did not take the parked buffer.
      if (slot.buffer)
        return tarnel_ep_api::fail(cat("Einsum `", eq, "` contraction temporary slot ", assignments[v]->slot,
                                       " was released twice at step ", s));
      slot.buffer = std::move(dense->data);
    }
  }

  if (final_id > top || !values[final_id])
    return tarnel_ep_api::fail(
        cat("Einsum `", eq, "` contraction candidate did not produce final value ", value_text(final_id)));
  // The root leaves the table before the measurement, and its capacity is passed as `extra`
  // instead, so it is counted once.
  TreeValue<T> final_value = std::move(*values[final_id]);
  values[final_id].reset();
  auto* root = std::get_if<DenseTreeValue<A>>(&final_value);
  if (!root) return tarnel_ep_api::fail(cat("Einsum `", eq, "` contraction candidate ended at an input leaf"));

  const uint64_t retained = TARNEL_TRY(contraction_tree_capacity_bytes<T>(
      eq, root->data.capacity(), std::span<const std::optional<TreeValue<T>>>(values),
      std::span<const RetainedTreeSlot<A>>(slots)));
  // Capacity can exceed what the steps needed, so the real figure is compared after they have run.
  // Failing here leaves the output unwritten; a figure equal to a limit passes.
  if (retained > admitted_bytes || retained > limit_bytes)
    return tarnel_ep_api::fail(cat("Einsum `", eq, "` contraction-tree accumulator workspace retained ", retained,
                                   " bytes after admitting ", admitted_bytes, " bytes against the ", limit_bytes,
                                   "-byte limit. HOW: use the GenericNative route or reduce the output/intermediate "
                                   "extents."));
  // Frees the remaining temporaries and parked buffers, so only the root's storage is held while
  // the output is written.
  values.clear();
  slots.clear();
  TARNEL_TRY(write_tree_output<T>(eq, kernel, *root, candidate.output_permutation, outputs));
  return {};
}

#define TARNEL_TREE_DRIVER_INSTANCE(T)                                                                  \
  template Result<void> execute_contraction_tree_typed<T>(                                              \
      const TreeKernelView&, std::span<const TensorView>, std::span<const TensorMut>,                   \
      const EinsumSupportedContractionTreeCandidate&, uint64_t, uint64_t);
TARNEL_TREE_TYPES(TARNEL_TREE_DRIVER_INSTANCE)
#undef TARNEL_TREE_DRIVER_INSTANCE

}  // namespace tarnel_ep_cpu::kernels::einsum
