// Scoring lowered contraction trees, statically with planning extents and
// exactly with an execution's extents and element size.
#include <algorithm>
#include <limits>

#include "ir/einsum/tree.h"
#include "ir/fault.h"
#include "ir/try.h"

namespace tarnel_ir::einsum {

using Quantity = EinsumContractionTreeQuantity;
using Reason = EinsumContractionTreeCandidateUnsupportedReason;

namespace {

// Doubling a count of 2^127 or more would not fit in 128 bits.
constexpr u128 kHalfU128 = u128{1} << 127;

// A count that no longer fits names the quantity it was part of.
template <class T>
using Counted = std::expected<T, Quantity>;

// Adds a term to a field: symbolic stays symbolic, fixed sums are checked.
Counted<void> accumulate(SymbolicCount& field, const SymbolicCount& term, Quantity q) {
  // A symbolic field stays symbolic whatever is added, so nothing can overflow from then on. The
  // sum goes through a local, and a failed addition leaves the field as it was.
  if (!field.fixed) return {};
  if (!term.fixed) {
    field = SymbolicCount::symbolic();
    return {};
  }
  u128 sum;
  if (__builtin_add_overflow(*field.fixed, *term.fixed, &sum)) return std::unexpected(q);
  field.fixed = sum;
  return {};
}

Counted<SymbolicCount> twice(const SymbolicCount& c, Quantity q) {
  if (!c.fixed) return c;
  if (*c.fixed >= kHalfU128) return std::unexpected(q);
  return SymbolicCount::of(*c.fixed * 2);
}

SymbolicCount of_dim(const EinsumDimension& d) {
  return d.fixed ? SymbolicCount::of(*d.fixed) : SymbolicCount::symbolic();
}

// 0 when a factor is 0, symbolic when one is, else the checked product.
Counted<SymbolicCount> product3(const SymbolicCount& a, const SymbolicCount& b, const SymbolicCount& c, Quantity q) {
  if (a.is_zero() || b.is_zero() || c.is_zero()) return SymbolicCount::of(0);
  if (!a.fixed || !b.fixed || !c.fixed) return SymbolicCount::symbolic();
  u128 p;
  if (__builtin_mul_overflow(*a.fixed, *b.fixed, &p) || __builtin_mul_overflow(p, *c.fixed, &p))
    return std::unexpected(q);
  return SymbolicCount::of(p);
}

// An empty permutation counts as the identity, so a scalar output is not charged for a relayout.
bool is_identity(const std::vector<size_t>& perm) {
  for (size_t k = 0; k < perm.size(); ++k)
    if (perm[k] != k) return false;
  return true;
}

// Adds one contraction to the running cost: arithmetic first, then relayouts, then repeated reads.
// The first count that overflows ends the scoring with the name of its quantity, leaving the cost
// partly updated.
Counted<void> score_binary(const EinsumBinaryContractionPlan& p, EinsumContractionTreeStaticCost& c) {
  const SymbolicCount o = p.output_elements, k = of_dim(p.contracted_elements);
  // Without contracted axes, each output element costs one multiplication, so the work equals the
  // output count.
  SymbolicCount work = o;
  const bool contracts = !p.contracted_axes.empty();
  if (contracts && !o.is_zero()) {
    // Zero is handled apart because 2k - 1 would wrap around in unsigned arithmetic.
    if (k.is_zero()) {
      work = SymbolicCount::of(0);
    } else if (!o.fixed || !k.fixed) {
      work = SymbolicCount::symbolic();
    } else {
      u128 w;
      // Each output element takes k multiplications and k - 1 additions. A 2×3 by 3×4 product has
      // 8 outputs and k = 3, so it costs 8 · 5 = 40.
      if (__builtin_mul_overflow(*o.fixed, 2 * *k.fixed - 1, &w)) return std::unexpected(Quantity::Flops);
      work = SymbolicCount::of(w);
    }
  }
  TARNEL_TRY(accumulate(c.flops, work, Quantity::Flops));
  // Work without contracted axes is charged to both fields, so non_contraction_flops is a part of
  // flops and not an addition to it.
  if (!contracts) TARNEL_TRY(accumulate(c.non_contraction_flops, work, Quantity::NonContractionFlops));

  // Each relayout reads and writes its operand once.
  auto relayout = [&](const SymbolicCount& elements) -> Counted<void> {
    const SymbolicCount traffic = TARNEL_TRY(twice(elements, Quantity::RelayoutTraffic));
    return accumulate(c.relayout_elements, traffic, Quantity::RelayoutTraffic);
  };
  if (p.left_relayout) TARNEL_TRY(relayout(p.left_elements));
  if (p.right_relayout) TARNEL_TRY(relayout(p.right_elements));
  // The output is charged as well when its axes must be permuted: 8 elements add 16 to the
  // relayout count.
  if (!is_identity(p.output_permutation)) TARNEL_TRY(relayout(o));

  const SymbolicCount b = of_dim(p.batch_elements), m = of_dim(p.left_kept_elements),
                      n = of_dim(p.right_kept_elements);
  // The elements each side supplies to a batched matrix product: batch · m · k on the left and
  // batch · n · k on the right.
  const SymbolicCount lp = TARNEL_TRY(product3(b, m, k, Quantity::BroadcastReads));
  const SymbolicCount rp = TARNEL_TRY(product3(b, n, k, Quantity::BroadcastReads));
  if (!lp.fixed || !rp.fixed || !p.left_elements.fixed || !p.right_elements.fixed)
    return accumulate(c.broadcast_read_elements, SymbolicCount::symbolic(), Quantity::BroadcastReads);
  // Only reads beyond the stored elements count. A left operand of 2×3 reused over a batch of 5
  // supplies 30 elements but stores 6, which adds 24. The clamp to 0 keeps the unsigned difference
  // from wrapping when the store is larger.
  auto excess = [](u128 product, u128 count) { return product > count ? product - count : u128{0}; };
  u128 extra;
  if (__builtin_add_overflow(excess(*lp.fixed, *p.left_elements.fixed), excess(*rp.fixed, *p.right_elements.fixed),
                             &extra))
    return std::unexpected(Quantity::BroadcastReads);
  return accumulate(c.broadcast_read_elements, SymbolicCount::of(extra), Quantity::BroadcastReads);
}

// Summing r values takes r - 1 additions per output element, so 4 outputs over 3 values cost 8.
// One value needs no addition, and zero must be caught before the subtraction. The work goes to
// both flops and non_contraction_flops.
Counted<void> score_reduce(const EinsumReduceStep& r, EinsumContractionTreeStaticCost& c) {
  const SymbolicCount o = r.output_elements, red = r.reduced_elements;
  SymbolicCount work;
  if (o.is_zero() || red.is_zero() || red.fixed == u128{1}) {
    work = SymbolicCount::of(0);
  } else if (!o.fixed || !red.fixed) {
    work = SymbolicCount::symbolic();
  } else {
    u128 w;
    if (__builtin_mul_overflow(*o.fixed, *red.fixed - 1, &w)) return std::unexpected(Quantity::NonContractionFlops);
    work = SymbolicCount::of(w);
  }
  TARNEL_TRY(accumulate(c.flops, work, Quantity::Flops));
  return accumulate(c.non_contraction_flops, work, Quantity::NonContractionFlops);
}

// The static cost of the steps and temporaries, in planning counts.
Counted<void> score_static(const std::vector<EinsumContractionTreeStep>& steps,
                           const std::vector<EinsumTemporaryValuePlan>& temporaries,
                           EinsumContractionTreeStaticCost& c) {
  // Expects the fields of c to start at a fixed zero, which score_candidate sees to.
  for (const EinsumContractionTreeStep& s : steps) {
    if (const auto* b = s.binary())
      TARNEL_TRY(score_binary(*b, c));
    else
      TARNEL_TRY(score_reduce(*s.reduce(), c));
  }
  for (const EinsumTemporaryValuePlan& t : temporaries)
    TARNEL_TRY(accumulate(c.temporary_elements, t.elements, Quantity::TemporaryElements));
  // Charges two accesses for each temporary element, so it needs the finished sum from the loop
  // above.
  c.temporary_traffic_elements = TARNEL_TRY(twice(c.temporary_elements, Quantity::TemporaryTraffic));
  size_t last = 0;
  for (const EinsumTemporaryValuePlan& t : temporaries) last = std::max(last, t.last_step);
  if (!temporaries.empty()) {
    // Finds the peak by adding up the temporaries alive at each step, with both ends of a lifetime
    // included. If one of 6 elements lives over steps 0 to 1 and one of 10 over steps 1 to 2, the
    // sums are 6, 16 and 10, and the peak is 16. A single symbolic step makes the peak symbolic
    // for good.
    for (size_t step = 0; step <= last; ++step) {
      SymbolicCount live = SymbolicCount::of(0);
      for (const EinsumTemporaryValuePlan& t : temporaries)
        if (t.first_step <= step && step <= t.last_step)
          TARNEL_TRY(accumulate(live, t.elements, Quantity::PeakLiveElements));
      if (!live.fixed)
        c.peak_live_elements = SymbolicCount::symbolic();
      else if (c.peak_live_elements.fixed)
        c.peak_live_elements.fixed = std::max(*c.peak_live_elements.fixed, *live.fixed);
    }
  }
  // Slots are numbered from 0 and may be shared by several temporaries, so the count is the
  // highest number plus 1: slots 0, 1, 0 give 2.
  for (const EinsumTemporaryValuePlan& t : temporaries) c.slot_count = std::max(c.slot_count, t.slot + 1);
  return {};
}

// Counts elements from the operand's own dimensions rather than the equation's extents, so an axis
// stored with length 1 counts as 1 even if its global extent is 5. An axis repeated within the
// operand counts once, by its first position.
std::optional<u128> leaf_product(size_t op_index, const std::vector<EinsumAxis>& axes,
                                 const std::vector<std::vector<uint64_t>>& input_dims,
                                 const std::vector<EinsumOperandPlan>& operands) {
  const EinsumOperandPlan& op = operands.at(op_index);
  std::vector<uint64_t> extents;
  for (const EinsumAxis& a : axes) {
    auto it = std::find_if(op.unique_axes.begin(), op.unique_axes.end(),
                           [&](const EinsumOperandAxis& u) { return u.axis == a; });
    if (it == op.unique_axes.end()) fault("candidate leaf axis belongs to its source operand");
    extents.push_back(input_dims.at(op_index).at(it->positions.front()));
  }
  // A zero extent settles the product before any multiplication, so large extents beside it cannot
  // be reported as overflow.
  if (std::find(extents.begin(), extents.end(), 0u) != extents.end()) return u128{0};
  u128 p = 1;
  for (uint64_t e : extents)
    if (__builtin_mul_overflow(p, static_cast<u128>(e), &p)) return std::nullopt;
  return p;
}

// The same product over the equation's extents, for values that are no longer a single operand. No
// axes give 1, the size of a scalar; none means overflow.
std::optional<u128> global_product(const std::vector<EinsumAxis>& axes, const std::map<EinsumAxis, uint64_t>& extents) {
  std::vector<uint64_t> xs;
  for (const EinsumAxis& a : axes) {
    auto it = extents.find(a);
    if (it == extents.end()) fault("no entry found for key");
    xs.push_back(it->second);
  }
  if (std::find(xs.begin(), xs.end(), 0u) != xs.end()) return u128{0};
  u128 p = 1;
  for (uint64_t e : xs)
    if (__builtin_mul_overflow(p, static_cast<u128>(e), &p)) return std::nullopt;
  return p;
}

// The matrix sizes are 64-bit, so a product such as 2^40 · 2^30 is refused although it fits in 128
// bits.
std::optional<uint64_t> word_product(const std::vector<EinsumAxis>& axes, const std::map<EinsumAxis, uint64_t>& extents) {
  auto p = global_product(axes, extents);
  if (!p || *p > std::numeric_limits<uint64_t>::max()) return std::nullopt;
  return static_cast<uint64_t>(*p);
}

}  // namespace

// Compares lexicographically in the order of the array: a single flop less outweighs any saving in
// memory or traffic. Equal means that all fields agree, and resolve then falls back on the id.
std::strong_ordering EinsumResolvedContractionCost::compare(const EinsumResolvedContractionCost& a,
                                                            const EinsumResolvedContractionCost& b) {
  const u128 EinsumResolvedContractionCost::*fields[] = {
      &EinsumResolvedContractionCost::flops,           &EinsumResolvedContractionCost::non_contraction_flops,
      &EinsumResolvedContractionCost::temporary_elements, &EinsumResolvedContractionCost::temporary_bytes,
      &EinsumResolvedContractionCost::peak_live_bytes, &EinsumResolvedContractionCost::temporary_traffic_bytes,
      &EinsumResolvedContractionCost::relayout_bytes,  &EinsumResolvedContractionCost::broadcast_read_elements};
  for (auto f : fields)
    if (a.*f != b.*f) return a.*f < b.*f ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.slot_count <=> b.slot_count;
}

namespace tree {

// Scores one lowered tree. The static cost is returned whether or not counts are symbolic, the
// exact one only when all are fixed, and an overflow in either makes the candidate unsupported.
std::expected<ScoredCost, Reason> score_candidate(const std::vector<EinsumContractionTreeStep>& steps,
                                                  const std::vector<EinsumTemporaryValuePlan>& temporaries,
                                                  size_t element_size) {
  ScoredCost out;
  EinsumContractionTreeStaticCost& c = out.cost;
  // accumulate leaves a field without a fixed value alone, so each sum must start at a fixed zero.
  for (SymbolicCount* f : {&c.flops, &c.non_contraction_flops, &c.temporary_elements, &c.peak_live_elements,
                           &c.temporary_traffic_elements, &c.relayout_elements, &c.broadcast_read_elements})
    *f = SymbolicCount::of(0);
  if (auto counted = score_static(steps, temporaries, c); !counted)
    return std::unexpected(Reason::overflow(counted.error()));
  // Everything below dereferences fixed counts, so a symbolic one ends the work here with exact
  // left empty.
  for (const SymbolicCount* f : {&c.flops, &c.non_contraction_flops, &c.temporary_elements, &c.peak_live_elements,
                                 &c.temporary_traffic_elements, &c.relayout_elements, &c.broadcast_read_elements})
    if (!f->fixed) return out;
  EinsumResolvedContractionCost r;
  r.flops = *c.flops.fixed;
  r.non_contraction_flops = *c.non_contraction_flops.fixed;
  r.temporary_elements = *c.temporary_elements.fixed;
  r.broadcast_read_elements = *c.broadcast_read_elements.fixed;
  r.slot_count = c.slot_count;
  // Pairs each element count with the field that receives its size in bytes. A peak of 16 elements
  // at 8 bytes each becomes 128.
  const std::pair<const SymbolicCount*, u128*> bytes[] = {{&c.temporary_elements, &r.temporary_bytes},
                                                          {&c.peak_live_elements, &r.peak_live_bytes},
                                                          {&c.temporary_traffic_elements, &r.temporary_traffic_bytes},
                                                          {&c.relayout_elements, &r.relayout_bytes}};
  for (const auto& [count, slot] : bytes)
    if (__builtin_mul_overflow(*count->fixed, static_cast<u128>(element_size), slot))
      return std::unexpected(Reason::overflow(Quantity::ByteSize));
  out.exact = r;
  return out;
}

}  // namespace tree

// Turns the plan into concrete costs and matrix sizes for one set of extents, then selects the
// cheapest candidate. An exact plan reuses its stored trees, which do not depend on extents. Each
// source candidate yields one output entry, usable or not, so for an exact plan the indices match
// those in candidates.
EinsumConcreteContractionTreePlan EinsumContractionTreePlan::resolve(const std::map<EinsumAxis, uint64_t>& extents,
                                                                     const std::vector<std::vector<uint64_t>>& input_dims,
                                                                     const std::vector<EinsumOperandPlan>& operands,
                                                                     size_t element_size) const {
  // A greedy tree was chosen from planning extents; search again with the
  // real ones.
  std::vector<EinsumContractionTreeCandidate> regreedy;
  const bool greedy = strategy == EinsumContractionTreeStrategy::Greedy;
  if (greedy) {
    tree::AxisDims dims;
    for (const auto& [axis, extent] : extents) dims[axis] = EinsumDimension::of(extent);
    // If this search fails it returns no trees, and the result then has neither candidates nor a
    // selection.
    tree::GreedyResult g =
        tree::greedy_tree(operand_count, axes, dims, axis_operands, reduced_axes, limits.greedy_budget);
    const std::set<EinsumAxis> output_set(output_axes.begin(), output_axes.end());
    // Holds references to dims and output_set, so both must live until the trees below have been
    // lowered.
    const tree::LoweringContext ctx{operands, operand_count, axes, dims, axis_operands, output_set, reduced_axes,
                                    output_axes};
    for (const TreeExpr& t : g.trees) {
      tree::CandidateResult c = tree::build_candidate(t, ctx);
      EinsumContractionTreeCandidate cand{t.key, {}};
      if (c)
        cand.plan = std::move(*c);
      else
        cand.plan = c.error();
      regreedy.push_back(std::move(cand));
    }
  }
  const std::vector<EinsumContractionTreeCandidate>& source = greedy ? regreedy : candidates;

  EinsumConcreteContractionTreePlan out;
  for (const EinsumContractionTreeCandidate& cand : source) {
    EinsumConcreteContractionTreeCandidate cc;
    cc.id = cand.id;
    const EinsumSupportedContractionTreeCandidate* s = cand.supported();
    if (!s) {
      cc.unsupported = std::get<Reason>(cand.plan);
      out.candidates.push_back(std::move(cc));
      continue;
    }
    // Records a candidate that cannot be used, dropping any geometry already gathered for its
    // earlier steps. It moves cc away, so the caller has to go on to the next candidate straight
    // after.
    auto unsupported = [&](Reason r) {
      cc.unsupported = r;
      cc.geometry.clear();
      out.candidates.push_back(std::move(cc));
    };
    // The steps are copied because the concrete counts are written into them, while the stored
    // plan must remain usable for other extents.
    std::vector<EinsumContractionTreeStep> steps = s->steps;
    std::vector<EinsumTemporaryValuePlan> temps = s->temporaries;
    // A value made from one operand is sized by that operand's own dimensions; a merged value has
    // the equation's extents.
    auto elements = [&](const std::vector<size_t>& leaves, const std::vector<EinsumAxis>& axes) {
      return leaves.size() == 1 ? leaf_product(leaves.front(), axes, input_dims, operands)
                                : global_product(axes, extents);
    };
    bool overflow = false;
    for (EinsumContractionTreeStep& step : steps) {
      if (auto* r = std::get_if<EinsumReduceStep>(&step.v)) {
        // The input of a reduction is used directly as an operand index, so a reduction step must
        // work on a source operand and not on a merged value.
        auto in = leaf_product(r->input, r->input_axes, input_dims, operands);
        auto kept = leaf_product(r->input, r->kept_axes, input_dims, operands);
        auto red = leaf_product(r->input, r->reduced_axes, input_dims, operands);
        if (!in || !kept || !red) {
          overflow = true;
          break;
        }
        r->input_elements = SymbolicCount::of(*in);
        r->output_elements = SymbolicCount::of(*kept);
        r->reduced_elements = SymbolicCount::of(*red);
        continue;
      }
      auto& b = std::get<EinsumBinaryContractionPlan>(step.v);
      auto left = elements(b.left_leaves, b.left_axes);
      auto right = elements(b.right_leaves, b.right_axes);
      auto result = global_product(b.output_axes, extents);
      EinsumConcreteGemmGeometry g;
      for (const EinsumAxis& a : b.batch_axes) g.batch_extents.push_back(extents.at(a));
      // For ij,jk with extents 2, 3 and 4 this gives batch 1, m = 2, k = 3 and n = 4. An empty
      // batch list is a batch of one.
      auto gb = word_product(b.batch_axes, extents), gm = word_product(b.left_kept_axes, extents),
           gk = word_product(b.contracted_axes, extents), gn = word_product(b.right_kept_axes, extents);
      if (!left || !right || !result || !gb || !gm || !gk || !gn) {
        overflow = true;
        break;
      }
      // Scoring reads its counts from the step, so all of them are replaced here. One left
      // symbolic could keep score_candidate from producing an exact cost.
      b.left_elements = SymbolicCount::of(*left);
      b.right_elements = SymbolicCount::of(*right);
      b.output_elements = SymbolicCount::of(*result);
      b.batch_dims.clear();
      for (uint64_t e : g.batch_extents) b.batch_dims.push_back(EinsumDimension::of(e));
      b.batch_elements = EinsumDimension::of(*gb);
      b.left_kept_elements = EinsumDimension::of(*gm);
      b.contracted_elements = EinsumDimension::of(*gk);
      b.right_kept_elements = EinsumDimension::of(*gn);
      g.batch = *gb;
      g.m = *gm;
      g.k = *gk;
      g.n = *gn;
      cc.geometry.push_back(std::move(g));
    }
    // Temporaries carry their own element counts, which need the same replacement before scoring.
    for (EinsumTemporaryValuePlan& t : temps) {
      if (overflow) break;
      auto e = elements(t.leaves, t.axes);
      if (!e) {
        overflow = true;
        break;
      }
      t.elements = SymbolicCount::of(*e);
    }
    if (overflow) {
      // The same reason is given whichever count overflowed, in a step or in a temporary.
      unsupported(Reason::overflow(Quantity::ElementCount));
      continue;
    }
    auto scored = tree::score_candidate(steps, temps, element_size);
    if (!scored) {
      unsupported(scored.error());
      continue;
    }
    if (!scored->exact) fault("internal error: entered unreachable code: concrete dimensions produce exact costs");
    cc.cost = scored->exact;
    // The greedy candidates live in a local vector that ends with this call, so the result takes
    // its own copy of the structure.
    if (greedy) cc.structure = *s;
    out.candidates.push_back(std::move(cc));
  }
  // Candidates without a cost are skipped, so selected stays empty if none could be scored. On
  // equal costs the smaller id wins, which keeps the choice independent of the order of the
  // candidates.
  for (size_t i = 0; i < out.candidates.size(); ++i) {
    const auto& c = out.candidates[i];
    if (!c.cost) continue;
    if (!out.selected) {
      out.selected = i;
      continue;
    }
    const auto& best = out.candidates[*out.selected];
    auto ord = EinsumResolvedContractionCost::compare(*c.cost, *best.cost);
    if (ord < 0 || (ord == 0 && c.id < best.id)) out.selected = i;
  }
  return out;
}

}  // namespace tarnel_ir::einsum
