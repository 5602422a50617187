// Lowering one contraction tree into reduce and binary steps, then giving its
// temporaries storage slots that later temporaries reuse.
#include <algorithm>
#include <map>

#include "ir/einsum/tree.h"
#include "ir/fault.h"

namespace tarnel_ir::einsum::tree {

namespace {

using Reason = EinsumContractionTreeCandidateUnsupportedReason;

// What the lowering knows about one value, be it an input or a step's result. While the tree is
// lowered, `dims[k]` is the extent of `axes[k]`, so the two lists must grow together.
struct ValueDescriptor {
  SymbolicCount elements;
  std::vector<EinsumAxis> axes;  // storage order
  std::vector<EinsumDimension> dims;
  EinsumValueId value = 0;
  // Operand indices merged into this value so far. `binary` unions them to decide which axes can
  // be summed and whether it has reached the root.
  std::set<size_t> leaves;
  // Set only for an input whose operand plan has diagonal axes. Results of reduce and binary steps
  // leave it false.
  bool diagonal = false;
};

std::unexpected<Reason> element_overflow() {
  return std::unexpected(Reason::overflow(EinsumContractionTreeQuantity::ElementCount));
}

// A word-sized product of planning extents: 0 first, symbolic next, then the
// fixed product; none on overflow.
std::optional<EinsumDimension> word_product(const std::vector<EinsumDimension>& dims) {
  // Zero gets its own pass because the second loop may return early on a symbolic or overflowing
  // factor. For example, {2^40, 2^40, 0} gives 0 rather than an overflow.
  for (const EinsumDimension& d : dims)
    if (d.fixed == 0u) return EinsumDimension::of(0);
  uint64_t p = 1;
  for (const EinsumDimension& d : dims) {
    if (!d.fixed) return EinsumDimension::symbolic();
    if (__builtin_mul_overflow(p, *d.fixed, &p)) return std::nullopt;
  }
  return EinsumDimension::of(p);
}

bool contains(const std::vector<EinsumAxis>& axes, const EinsumAxis& a) {
  return std::find(axes.begin(), axes.end(), a) != axes.end();
}

std::optional<size_t> position_of(const std::vector<EinsumAxis>& axes, const EinsumAxis& a) {
  auto it = std::find(axes.begin(), axes.end(), a);
  if (it == axes.end()) return std::nullopt;
  return static_cast<size_t>(it - axes.begin());
}

// Returns a reference into the context's map, so it is valid only as long as that map. An axis
// without an entry is a planner error, not an unsupported tree, and faults.
const std::set<size_t>& operands_of(const AxisOperands& axis_operands, const EinsumAxis& a) {
  auto it = axis_operands.find(a);
  if (it == axis_operands.end()) fault("no entry found for key");
  return it->second;
}

const EinsumDimension& extent_of(const AxisDims& extents, const EinsumAxis& a) {
  auto it = extents.find(a);
  if (it == extents.end()) fault("no entry found for key");
  return it->second;
}

// Positions present, in sequence, must be exactly 0, 1, ... up to the rank.
bool needs_relayout(const ValueDescriptor& v, const std::vector<std::optional<size_t>>& positions) {
  // Positions index the unique axes, so they cannot show that an input has diagonal axes; the flag
  // forces a relayout whatever the positions say.
  if (v.diagonal) return true;
  size_t expected = 0;
  for (const auto& p : positions) {
    // An axis this value lacks takes no place in its storage, so {0, none, 1} over two axes needs
    // no relayout, while {1, 0} does.
    if (!p) continue;
    if (*p != expected) return true;
    ++expected;
  }
  // Catches an axis of the value that no position mentions: {0, 1} over three axes still needs a
  // relayout.
  return expected != v.axes.size();
}

// Walks one tree and appends its steps in execution order. Each id taken on a successful path
// belongs to the next step pushed, so step k produces value n + k. For "ij,jk->k", operand 0 first
// sums out i as v2, then the merge of v2 and v1 contracts j into v3.
class Lowering {
 public:
  explicit Lowering(const LoweringContext& ctx) : ctx_(ctx), next_id_(ctx.n) {}

  // Post-order walk with an explicit stack instead of recursion. A merge is seen twice: first to
  // queue its children, then, once both results are on `values`, to combine them. The first
  // unsupported reason ends the walk, leaving `steps` incomplete.
  std::expected<ValueDescriptor, Reason> lower(const TreeExpr& root) {
    std::vector<std::pair<const TreeExpr*, bool>> work{{&root, false}};
    std::vector<ValueDescriptor> values;
    while (!work.empty()) {
      auto& [node, visited] = work.back();
      if (!node->is_leaf() && !visited) {
        visited = true;
        // Copy the pointer before pushing: `node` refers into `work`, and growing the vector may
        // invalidate it. `visited` is set first for the same reason.
        const TreeExpr* n = node;
        // The right child goes in first so that the left is popped and lowered first, which puts
        // the left subtree's steps before the right's.
        work.push_back({&n->children[1], false});
        work.push_back({&n->children[0], false});
        continue;
      }
      const TreeExpr* n = node;
      work.pop_back();
      if (!n->is_leaf()) {
        if (values.empty()) fault("iterative post-order lowering produced the right child");
        // The right result was pushed last, so it comes off first. Swapping the two pops would
        // exchange the operands of the merge.
        ValueDescriptor right = std::move(values.back());
        values.pop_back();
        if (values.empty()) fault("iterative post-order lowering produced the left child");
        ValueDescriptor left = std::move(values.back());
        values.pop_back();
        auto v = binary(left, right);
        if (!v) return std::unexpected(v.error());
        values.push_back(std::move(*v));
      } else {
        auto v = leaf(n->operand);
        if (!v) return std::unexpected(v.error());
        values.push_back(std::move(*v));
      }
    }
    if (values.empty()) fault("a contraction tree always produces one root value");
    return std::move(values.back());
  }

  std::vector<EinsumContractionTreeStep> steps;

 private:
  std::expected<ValueDescriptor, Reason> input_value(size_t i) const {
    const EinsumOperandPlan& op = ctx_.operands[i];
    ValueDescriptor d;
    for (const EinsumOperandAxis& u : op.unique_axes) {
      d.axes.push_back(u.axis);
      d.dims.push_back(u.dimension);
    }
    // Inputs use their operand index as value id, which is why `next_id_` starts at n.
    d.value = i;
    d.leaves = {i};
    d.diagonal = !op.diagonal_axes.empty();
    auto e = checked_product(d.dims);
    if (!e) return element_overflow();
    d.elements = *e;
    return d;
  }

  // Turns an input into the value its parent merge reads. Axes that are reduced and belong to this
  // operand alone are summed here, before any merge; if there are none, the input is passed on
  // unchanged and no step is emitted.
  std::expected<ValueDescriptor, Reason> leaf(size_t i) {
    auto in = input_value(i);
    if (!in) return in;
    std::vector<EinsumAxis> kept, reduced;
    std::vector<EinsumDimension> kept_dims, reduced_dims;
    for (size_t k = 0; k < in->axes.size(); ++k) {
      const EinsumAxis& a = in->axes[k];
      // A reduced axis shared with another operand must survive, since it can be summed only where
      // all its operands have met.
      const bool leaf_reduced = ctx_.reduced.contains(a) && operands_of(ctx_.axis_operands, a) == std::set<size_t>{i};
      if (!leaf_reduced) {
        kept.push_back(a);
        kept_dims.push_back(in->dims[k]);
      }
    }
    // Kept axes follow the input's storage order, but reduced axes are listed in logical order,
    // hence the second walk over the global axes.
    for (const EinsumAxis& a : ctx_.global_axes) {  // logical order
      auto p = position_of(in->axes, a);
      if (p && !contains(kept, a)) {
        reduced.push_back(a);
        reduced_dims.push_back(in->dims[*p]);
      }
    }
    // The descriptor returned here keeps its `diagonal` flag, so the merge above still relays the
    // input out.
    if (reduced.empty()) return in;
    auto out_elements = checked_product(kept_dims);
    auto reduced_elements = checked_product(reduced_dims);
    if (!out_elements || !reduced_elements) return element_overflow();
    EinsumReduceStep step;
    step.input_elements = in->elements;
    step.output_elements = *out_elements;
    step.reduced_elements = *reduced_elements;
    step.reduced_axes = reduced;
    step.input_axes = in->axes;
    step.kept_axes = kept;
    step.input = i;
    step.output = next_id_++;
    ValueDescriptor d;
    d.elements = *out_elements;
    d.axes = std::move(kept);
    d.dims = std::move(kept_dims);
    d.value = step.output;
    d.leaves = {i};
    steps.push_back({std::move(step)});
    return d;
  }

  // Sorts each axis of the two inputs into one of four groups (batch, left kept, right kept,
  // contracted), then derives positions, sizes and the result layout from them. With left (i, j),
  // right (j, k) and j summed, i is left kept, j contracted and k right kept, and both position
  // lists are {0, 1}. Were the right stored as (k, j), its positions would be {1, 0} and it would
  // need a relayout.
  std::expected<ValueDescriptor, Reason> binary(const ValueDescriptor& l, const ValueDescriptor& r) {
    EinsumBinaryContractionPlan p;
    p.output = next_id_++;
    std::set<size_t> merged = l.leaves;
    merged.insert(r.leaves.begin(), r.leaves.end());
    // True once every operand that has the axis is part of this merge. `std::includes` needs
    // sorted ranges, which `std::set` iteration gives.
    auto within = [&](const EinsumAxis& a) {
      const std::set<size_t>& ops = operands_of(ctx_.axis_operands, a);
      return std::includes(merged.begin(), merged.end(), ops.begin(), ops.end());
    };
    auto contracted_here = [&](const EinsumAxis& a) { return ctx_.reduced.contains(a) && within(a); };
    std::vector<EinsumAxis> uni;  // union of both inputs' axes, logical order
    for (const EinsumAxis& a : ctx_.global_axes)
      if (contains(l.axes, a) || contains(r.axes, a)) uni.push_back(a);
    // Past this check, a contracted axis is present in both inputs, so its positions below are
    // never empty.
    for (const EinsumAxis& a : uni)
      if (contracted_here(a) && contains(l.axes, a) != contains(r.axes, a))
        return std::unexpected(Reason{Reason::UnpairedContractedAxis{a}});
    // Axes that outlive this merge: those not reduced at all, and reduced ones that an operand
    // outside the merge still needs.
    std::set<EinsumAxis> retained;
    for (const EinsumAxis& a : uni) {
      if (!ctx_.reduced.contains(a) || !within(a)) retained.insert(a);
    }
    for (const EinsumAxis& a : uni) {
      const bool both = contains(l.axes, a) && contains(r.axes, a);
      if (both && contracted_here(a)) p.contracted_axes.push_back(a);
      // An ellipsis axis of the output joins the batch even if only one input has it; the other
      // input then gets an empty position for it.
      if (retained.contains(a) && (both || (a.is_ellipsis() && ctx_.output_set.contains(a))))
        p.batch_axes.push_back(a);
    }
    for (const EinsumAxis& a : l.axes)
      if (retained.contains(a) && !contains(p.batch_axes, a)) p.left_kept_axes.push_back(a);
    for (const EinsumAxis& a : r.axes)
      if (retained.contains(a) && !contains(p.batch_axes, a)) p.right_kept_axes.push_back(a);
    // This order is the storage order of the result, and a parent merge computes its positions
    // against it.
    p.output_axes = p.batch_axes;
    p.output_axes.insert(p.output_axes.end(), p.left_kept_axes.begin(), p.left_kept_axes.end());
    p.output_axes.insert(p.output_axes.end(), p.right_kept_axes.begin(), p.right_kept_axes.end());

    // The left puts contracted axes last and the right puts them before its kept axes, the operand
    // layouts of a matrix product. Only batch entries can be empty.
    for (const auto* list : {&p.batch_axes, &p.left_kept_axes, &p.contracted_axes})
      for (const EinsumAxis& a : *list) p.left_positions.push_back(position_of(l.axes, a));
    for (const auto* list : {&p.batch_axes, &p.contracted_axes, &p.right_kept_axes})
      for (const EinsumAxis& a : *list) p.right_positions.push_back(position_of(r.axes, a));
    // Both position lists start with the batch axes, so index k means the same axis in all three
    // lists.
    for (size_t k = 0; k < p.batch_axes.size(); ++k) {
      if (p.left_positions[k]) p.left_batch_axes.push_back(p.batch_axes[k]);
      if (p.right_positions[k]) p.right_batch_axes.push_back(p.batch_axes[k]);
    }
    p.left_relayout = needs_relayout(l, p.left_positions);
    p.right_relayout = needs_relayout(r, p.right_positions);

    auto dims_of = [&](const std::vector<EinsumAxis>& axes) {
      std::vector<EinsumDimension> d;
      // Extents come from the context rather than from either input, so a batch axis missing on
      // one side still has one.
      for (const EinsumAxis& a : axes) d.push_back(extent_of(ctx_.extents, a));
      return d;
    };
    p.left_elements = l.elements;
    p.right_elements = r.elements;
    p.batch_dims = dims_of(p.batch_axes);
    const std::pair<const std::vector<EinsumAxis>*, EinsumDimension*> groups[] = {
        {&p.batch_axes, &p.batch_elements},
        {&p.left_kept_axes, &p.left_kept_elements},
        {&p.contracted_axes, &p.contracted_elements},
        {&p.right_kept_axes, &p.right_kept_elements}};
    for (const auto& [axes, slot] : groups) {
      // Each group's product must fit 64 bits, though the output count may be wider; overflow in
      // either makes the whole candidate unsupported.
      auto g = word_product(dims_of(*axes));
      if (!g) return element_overflow();
      *slot = *g;
    }
    const std::vector<EinsumDimension> out_dims = dims_of(p.output_axes);
    auto out_elements = checked_product(out_dims);
    if (!out_elements) return element_overflow();
    p.output_elements = *out_elements;

    // Only the root merge covers all operands. Entry k of its permutation is where the k-th
    // requested axis sits in the result: a result (b, i, k) requested as (i, b, k) gives {1, 0,
    // 2}. Other merges get the identity.
    if (merged.size() == ctx_.n) {
      for (const EinsumAxis& a : ctx_.output_axes) {
        auto pos = position_of(p.output_axes, a);
        if (!pos) fault("root retains exactly the requested output axes");
        p.output_permutation.push_back(*pos);
      }
    } else {
      for (size_t k = 0; k < p.output_axes.size(); ++k) p.output_permutation.push_back(k);
    }
    p.left = l.value;
    p.right = r.value;
    p.left_axes = l.axes;
    p.right_axes = r.axes;
    p.left_leaves.assign(l.leaves.begin(), l.leaves.end());
    p.right_leaves.assign(r.leaves.begin(), r.leaves.end());
    // The emptiness test matters because `none_of` is true for an empty list, and a merge that
    // contracts nothing must not set this.
    p.labels_only_contraction =
        !p.contracted_axes.empty() &&
        std::none_of(p.contracted_axes.begin(), p.contracted_axes.end(), [](const EinsumAxis& a) {
          return a.is_ellipsis();
        });

    ValueDescriptor d;
    d.elements = *out_elements;
    d.axes = p.output_axes;
    d.dims = out_dims;
    d.value = p.output;
    d.leaves = std::move(merged);
    steps.push_back({std::move(p)});
    return d;
  }

  // Held by reference, so the context must outlive the lowering.
  const LoweringContext& ctx_;
  EinsumValueId next_id_;
};

// Slots: a step's output takes the smallest free slot before its inputs give
// theirs back, so it never shares storage with what it reads.
std::vector<EinsumTemporaryValuePlan> schedule_temporaries(const std::vector<EinsumContractionTreeStep>& steps,
                                                           const std::vector<ValueDescriptor>& produced,
                                                           EinsumValueId root,
                                                           const std::vector<EinsumAxis>& global_axes) {
  // Later steps overwrite earlier entries, leaving the index of the last step that reads each
  // value.
  std::map<EinsumValueId, size_t> last_use;
  for (size_t s = 0; s < steps.size(); ++s)
    for (EinsumValueId v : steps[s].operands()) last_use[v] = s;
  std::set<size_t> free_slots;
  size_t next_slot = 0;
  std::map<EinsumValueId, size_t> slot_of;
  std::vector<EinsumTemporaryValuePlan> temps;
  for (size_t s = 0; s < steps.size(); ++s) {
    const EinsumValueId out = steps[s].output();
    // The root is not a temporary and gets no slot. In a left-deep chain over five inputs without
    // reduce steps, v5 takes slot 0, v6 slot 1 and v7 slot 0 again, so two slots serve three
    // temporaries.
    if (out != root) {
      size_t slot;
      if (!free_slots.empty()) {
        slot = *free_slots.begin();
        free_slots.erase(free_slots.begin());
      } else {
        slot = next_slot++;
      }
      slot_of[out] = slot;
      // `produced` must run parallel to `steps`, one descriptor per step.
      const ValueDescriptor& d = produced[s];
      EinsumTemporaryValuePlan t;
      t.elements = d.elements;
      t.axes = d.axes;
      t.leaves.assign(d.leaves.begin(), d.leaves.end());
      for (const EinsumAxis& a : d.axes) {
        auto p = position_of(global_axes, a);
        if (!p) fault("temporary axis belongs to global logical order");
        t.global_axes.push_back(*p);
      }
      t.value = out;
      t.slot = slot;
      t.first_step = s;
      auto lu = last_use.find(out);
      t.last_step = lu == last_use.end() ? s : lu->second;
      temps.push_back(std::move(t));
    }
    for (EinsumValueId v : steps[s].operands()) {
      auto lu = last_use.find(v);
      auto held = slot_of.find(v);
      // Inputs never enter `slot_of`, so they free nothing. Erasing the entry also keeps a value
      // that is read twice by one step from being released twice.
      if (lu != last_use.end() && lu->second == s && held != slot_of.end()) {
        free_slots.insert(held->second);
        slot_of.erase(held);
      }
    }
  }
  return temps;
}

}  // namespace

// Lowers the tree, assigns slots, then scores the result; an unsupported reason from lowering or
// scoring is returned as the error. The tree must yield at least one step: a lone leaf with
// nothing to reduce faults.
CandidateResult build_candidate(const TreeExpr& tree, const LoweringContext& ctx) {
  Lowering lowering(ctx);
  auto root = lowering.lower(tree);
  if (!root) return std::unexpected(root.error());
  std::vector<EinsumContractionTreeStep>& steps = lowering.steps;
  if (steps.empty()) fault("a contraction tree always produces one root value");
  // Each step's result, as its descriptor saw it.
  std::vector<ValueDescriptor> produced;
  for (const EinsumContractionTreeStep& s : steps) {
    // Rebuilt from the step, with `dims` and `diagonal` left at their defaults, because scheduling
    // reads only elements, axes and leaves.
    ValueDescriptor d;
    d.value = s.output();
    d.axes = s.output_axes();
    if (const auto* r = s.reduce()) {
      d.elements = r->output_elements;
      // Reduce steps are emitted only for leaves, so their input id is also an operand index.
      d.leaves = {r->input};
    } else {
      const auto* b = s.binary();
      d.elements = b->output_elements;
      d.leaves.insert(b->left_leaves.begin(), b->left_leaves.end());
      d.leaves.insert(b->right_leaves.begin(), b->right_leaves.end());
    }
    produced.push_back(std::move(d));
  }
  EinsumSupportedContractionTreeCandidate c;
  c.root = steps.back().output();
  c.temporaries = schedule_temporaries(steps, produced, c.root, ctx.global_axes);
  if (const auto* b = steps.back().binary()) c.output_permutation = b->output_permutation;
  auto scored = score_candidate(steps, c.temporaries, 1);
  if (!scored) return std::unexpected(scored.error());
  c.cost = scored->cost;
  // Moved last, because scheduling, the permutation and scoring all read the steps through this
  // reference.
  c.steps = std::move(steps);
  return c;
}

}  // namespace tarnel_ir::einsum::tree
