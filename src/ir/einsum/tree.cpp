/*
 * Picks the order in which the operands of an einsum are combined two at a time, and holds the
 * accessors for trees, steps and the lazily built plan. build_contraction_tree turns the logical
 * axes into extents and operand sets per axis, enumerates every ordered tree when the limits allow
 * it, and otherwise grows one tree greedily. Both searches build their trees through
 * TreeExpr::merge, whose key later serves as candidate id and tie-breaker. Each tree is then
 * lowered by build_candidate, and the cheapest supported candidate is selected by static cost,
 * where a symbolic count ranks after a fixed one.
 */
#include "ir/einsum/tree.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ir::einsum {

namespace {
// A child already at this height cannot be merged again, so merge never returns a tree higher than
// 64.
constexpr size_t kMaxHeight = 64;
}  // namespace

// Orders fixed counts by value and puts them before symbolic ones. Two symbolic counts compare
// equal, which only means that this criterion cannot separate them; callers then move on to their
// next one.
std::strong_ordering compare_static(const SymbolicCount& a, const SymbolicCount& b) {
  if (a.fixed && b.fixed) return *a.fixed <=> *b.fixed;
  if (a.fixed) return std::strong_ordering::less;
  if (b.fixed) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

std::string value_text(EinsumValueId id) { return cat("v", id); }

// Builds the plan on first use. call_once lets concurrent readers wait for a single build, and by
// the rules of the standard a build that throws leaves the flag unset, so the next call tries
// again. The state check has to come before the dereference.
const EinsumContractionTreePlan& LazyContractionTree::operator*() const {
  if (!state_) fault("Einsum plan has no contraction tree");
  State& s = *state_;
  std::call_once(s.once, [&s] { s.plan = s.build(); });
  return *s.plan;
}

// A cache with a single entry: a different key is a miss and gives null, as does a tree without
// state. The result is copied while the lock is held, so a concurrent keep cannot change it
// halfway, and the caller's pointer keeps the value alive after a replacement.
std::shared_ptr<const void> LazyContractionTree::memo(const std::vector<uint64_t>& key) const {
  if (!state_) return nullptr;
  std::lock_guard lock(state_->memo_mutex);
  return state_->memo_key == key ? state_->memo_value : nullptr;
}

// Replaces the previous entry. Key and value change under one lock, so memo cannot pair a new key
// with an old value.
void LazyContractionTree::keep(std::vector<uint64_t> key, std::shared_ptr<const void> value) const {
  if (!state_) return;
  std::lock_guard lock(state_->memo_mutex);
  state_->memo_key = std::move(key);
  state_->memo_value = std::move(value);
}

TreeExpr TreeExpr::leaf(size_t operand) {
  TreeExpr t;
  t.operand = operand;
  t.key = std::to_string(operand);
  t.leaves = {operand};
  return t;
}

// Joins two trees under a new root, with the order of the children kept in the key: leaves 0 and 1
// give "(0,1)", and swapping them gives "(1,0)". Fails with TooDeep or SizeOverflow instead of
// returning a partial tree.
std::expected<TreeExpr, EinsumTreeSearchFailure> TreeExpr::merge(TreeExpr left, TreeExpr right) {
  const size_t higher = std::max(left.height, right.height);
  if (higher >= kMaxHeight) return std::unexpected(EinsumTreeSearchFailure::TooDeep);
  TreeExpr t;
  size_t key_len = 0;
  // The 3 covers the two brackets and the comma, so keys of length 1 and 1 give 5.
  if (__builtin_add_overflow(left.key.size(), right.key.size(), &key_len) ||
      __builtin_add_overflow(key_len, size_t{3}, &key_len))
    return std::unexpected(EinsumTreeSearchFailure::SizeOverflow);
  t.key.reserve(key_len);
  t.key.append("(").append(left.key).append(",").append(right.key).append(")");
  t.leaves = left.leaves;
  t.leaves.insert(right.leaves.begin(), right.leaves.end());
  t.height = higher + 1;
  // The footprint is the searches' measure of size: both children, plus the key length, the number
  // of leaves and 1. Joining leaves 0 and 1 adds 5 + 2 + 1 = 8 to what the children had. The
  // children are read here, before they are moved into the new node.
  size_t fp = 0;
  if (__builtin_add_overflow(left.footprint, right.footprint, &fp) || __builtin_add_overflow(fp, key_len, &fp) ||
      __builtin_add_overflow(fp, t.leaves.size(), &fp) || __builtin_add_overflow(fp, size_t{1}, &fp))
    return std::unexpected(EinsumTreeSearchFailure::SizeOverflow);
  t.footprint = fp;
  t.children.reserve(2);
  t.children.push_back(std::move(left));
  t.children.push_back(std::move(right));
  return t;
}

// A step is either a reduction or a binary contraction. This and the accessors below dereference
// binary() untested once reduce() gives null, so a step must hold one of the two.
EinsumValueId EinsumContractionTreeStep::output() const {
  if (const auto* r = reduce()) return r->output;
  return binary()->output;
}

const std::vector<EinsumAxis>& EinsumContractionTreeStep::output_axes() const {
  if (const auto* r = reduce()) return r->kept_axes;
  return binary()->output_axes;
}

const std::vector<EinsumAxis>& EinsumContractionTreeStep::contracted_axes() const {
  if (const auto* r = reduce()) return r->reduced_axes;
  return binary()->contracted_axes;
}

std::vector<EinsumValueId> EinsumContractionTreeStep::operands() const {
  if (const auto* r = reduce()) return {r->input};
  return {binary()->left, binary()->right};
}

namespace tree {

namespace {

// Every ordered tree over the operands, or none when a limit is hit.
std::optional<std::pair<std::vector<TreeExpr>, EinsumTreeSearchStats>> enumerate_exact_trees(
    size_t n, const EinsumTreePlanningLimits& limits) {
  const size_t budget = limits.max_exact_trees * 1024;  // below 2^64: trees < 2^54
  size_t footprint = 0, generated = 0;
  std::map<size_t, std::vector<TreeExpr>> memo;
  for (size_t i = 0; i < n; ++i) {
    TreeExpr leaf = TreeExpr::leaf(i);
    if (__builtin_add_overflow(footprint, leaf.footprint, &footprint) || footprint > budget) return std::nullopt;
    // Subsets of operands are bit masks, so operand 2 alone is stored under mask 4.
    memo[size_t{1} << i].push_back(std::move(leaf));
  }
  const size_t full = (size_t{1} << n) - 1;
  // Subsets are handled by rising size, because a subset is assembled from the finished tree lists
  // of its smaller parts.
  for (size_t k = 2; k <= n; ++k) {
    for (size_t mask = 1; mask <= full; ++mask) {
      if (static_cast<size_t>(std::popcount(mask)) != k) continue;
      if (memo.size() >= limits.max_exact_subsets) return std::nullopt;
      std::vector<TreeExpr> trees;
      // Walks all non-empty proper submasks of mask, from high to low. For mask 5 it yields 4 and
      // then 1, so each split is met in both orders and the trees "(2,0)" and "(0,2)" both arise.
      for (size_t s = (mask - 1) & mask; s != 0; s = (s - 1) & mask) {
        const size_t o = mask ^ s;
        auto ls = memo.find(s), os = memo.find(o);
        if (ls == memo.end() || os == memo.end() || ls->second.empty() || os->second.empty()) continue;
        for (const TreeExpr& l : ls->second) {
          for (const TreeExpr& r : os->second) {
            // The limit counts merges over all subsets, not just complete trees. Three operands
            // need 6 merges for the pairs and 12 for the full set, 18 in total.
            if (generated >= limits.max_exact_trees) return std::nullopt;
            auto merged = TreeExpr::merge(l, r);
            if (!merged) return std::nullopt;
            if (__builtin_add_overflow(footprint, merged->footprint, &footprint) || footprint > budget)
              return std::nullopt;
            trees.push_back(std::move(*merged));
            ++generated;
          }
        }
      }
      // Sorting by key puts trees with equal keys next to each other, which unique needs, and
      // makes the list independent of the order of the splits.
      std::stable_sort(trees.begin(), trees.end(), [](const TreeExpr& a, const TreeExpr& b) { return a.key < b.key; });
      trees.erase(std::unique(trees.begin(), trees.end()), trees.end());
      memo[mask] = std::move(trees);
    }
  }
  EinsumTreeSearchStats stats;
  stats.states = full;
  stats.evaluations = generated;
  stats.work_reserved = footprint;
  if (__builtin_add_overflow(footprint, generated, &stats.work_used)) return std::nullopt;
  // Only the trees over all operands are handed out; those for smaller subsets were building
  // blocks. The height and key statistics therefore cover complete trees alone, while evaluations
  // and footprint cover the whole search.
  std::vector<TreeExpr> result = std::move(memo[full]);
  for (const TreeExpr& t : result) {
    stats.max_height = std::max(stats.max_height, t.height);
    if (__builtin_add_overflow(stats.key_bytes, t.key.size(), &stats.key_bytes)) return std::nullopt;
  }
  return std::pair{std::move(result), stats};
}

size_t decimal_digits(size_t v) {
  size_t d = 1;
  while (v >= 10) {
    v /= 10;
    ++d;
  }
  return d;
}

// The greedy search's up-front work estimate; none on overflow.
std::optional<size_t> greedy_estimate(size_t n, size_t axis_count) {
  // Adds n² · (digits of n + 3), 2n(n + 1) and 16 · (2n - 1) · axes, with at least one axis
  // assumed. Three operands and four axes give 36 + 24 + 320 = 380. Rejecting zero operands also
  // keeps 2n - 1 from wrapping.
  if (n == 0) return std::nullopt;
  const size_t axes = std::max<size_t>(axis_count, 1);
  const size_t d = decimal_digits(n);
  size_t nn, a, b, twice_n_minus_1, c, e;
  if (__builtin_mul_overflow(n, n, &nn) || __builtin_mul_overflow(nn, d + 3, &a)) return std::nullopt;
  if (__builtin_mul_overflow(2 * n, n + 1, &b)) return std::nullopt;
  if (__builtin_mul_overflow(n, size_t{2}, &twice_n_minus_1)) return std::nullopt;
  twice_n_minus_1 -= 1;
  // The bound of 2^60 makes the unchecked multiplication by 16 below fit in 64 bits.
  if (__builtin_mul_overflow(twice_n_minus_1, axes, &c) || c >= (size_t{1} << 60)) return std::nullopt;
  c *= 16;
  if (__builtin_add_overflow(a, b, &e) || __builtin_add_overflow(e, c, &e)) return std::nullopt;
  return e;
}

// The keys are borrowed from the items being compared, so a score is valid only until those items
// are moved or erased.
struct PairScore {
  SymbolicCount result, contracted;
  size_t height;
  const std::string* left_key;
  const std::string* right_key;
};

// Prefers the smaller result, then the fewer contracted elements, then the lower tree. Swapping a
// pair changes none of these, so the keys decide its order, as text: "10" sorts before "2".
bool less_score(const PairScore& a, const PairScore& b) {
  if (auto c = compare_static(a.result, b.result); c != 0) return c < 0;
  if (auto c = compare_static(a.contracted, b.contracted); c != 0) return c < 0;
  if (a.height != b.height) return a.height < b.height;
  if (*a.left_key != *b.left_key) return *a.left_key < *b.left_key;
  return *a.right_key < *b.right_key;
}

}  // namespace

std::optional<SymbolicCount> checked_product(const std::vector<EinsumDimension>& dims) {
  // Zeros are looked for first, so a zero extent gives 0 even behind a symbolic factor or behind
  // factors whose product would overflow. An empty optional never equals 0 and passes this test.
  for (const EinsumDimension& d : dims)
    if (d.fixed == 0u) return SymbolicCount::of(0);
  u128 p = 1;
  for (const EinsumDimension& d : dims) {
    if (!d.fixed) return SymbolicCount::symbolic();
    if (__builtin_mul_overflow(p, static_cast<u128>(*d.fixed), &p)) return std::nullopt;
  }
  return SymbolicCount::of(p);
}

// Sizes a possible merge without building it. Take operands ij, jk and kl with extents 2, 3, 4 and
// 5, and j and k reduced. Merging the first two sums j, which no other operand has, so the result
// has 2 · 4 = 8 elements and 3 are contracted. Merging the first and last sums nothing, giving 120
// and 1.
SymbolicCount greedy_merge_score(const TreeExpr& left, const TreeExpr& right, MergeScore which,
                                 const std::vector<EinsumAxis>& axes, const AxisDims& dims,
                                 const AxisOperands& axis_operands, const std::set<EinsumAxis>& reduced) {
  bool zero = false, symbolic = false;
  u128 product = 1;
  for (const EinsumAxis& x : axes) {
    auto ops = axis_operands.find(x);
    if (ops == axis_operands.end()) fault("no entry found for key");
    bool inside = true, touching = false;
    for (size_t op : ops->second) {
      const bool mine = left.leaves.contains(op) || right.leaves.contains(op);
      inside = inside && mine;
      touching = touching || mine;
    }
    // A reduced axis can be summed only once every operand that has it is inside the merge; until
    // then it belongs to the result.
    const bool summed_here = reduced.contains(x) && inside;
    const bool take = which == MergeScore::ContractedElements ? summed_here : (touching && !summed_here);
    if (!take) continue;
    auto d = dims.find(x);
    if (d == dims.end()) fault("no entry found for key");
    if (d->second.fixed == 0u) {
      zero = true;
    } else if (!d->second.fixed) {
      symbolic = true;
    } else if (!zero && __builtin_mul_overflow(product, static_cast<u128>(*d->second.fixed), &product)) {
      // An overflowing score becomes symbolic, which ranks the pair behind those with fixed scores
      // instead of ending the search.
      return SymbolicCount::symbolic();
    }
  }
  if (zero) return SymbolicCount::of(0);
  if (symbolic) return SymbolicCount::symbolic();
  return SymbolicCount::of(product);
}

// Repeatedly merges the best-scoring pair until one tree is left. For the ij, jk, kl example
// above, (0,1) wins with 8 against 15 and 120, and the final tree is "((0,1),2)", since "(" sorts
// before "2". The estimate is taken from the budget up front, and pair scoring spends the rest.
GreedyResult greedy_tree(size_t n, const std::vector<EinsumAxis>& axes, const AxisDims& dims,
                         const AxisOperands& axis_operands, const std::set<EinsumAxis>& reduced, size_t budget) {
  GreedyResult failed;
  auto fail = [&](EinsumTreeSearchFailure f) {
    failed.failure = static_cast<uint8_t>(f);
    return failed;
  };
  const auto estimate = greedy_estimate(n, axes.size());
  if (!estimate) return fail(EinsumTreeSearchFailure::SizeOverflow);
  if (budget < *estimate) return fail(EinsumTreeSearchFailure::BudgetExceeded);
  const size_t remaining = budget - *estimate;
  // Scoring a pair visits each axis and each operand listed for it, so the price per pair is the
  // axis count plus all those entries plus 1.
  size_t pair_cost = axes.size();
  if (__builtin_add_overflow(pair_cost, size_t{1}, &pair_cost)) return fail(EinsumTreeSearchFailure::SizeOverflow);
  for (const auto& [axis, ops] : axis_operands)
    if (__builtin_add_overflow(pair_cost, ops.size(), &pair_cost)) return fail(EinsumTreeSearchFailure::SizeOverflow);

  std::vector<TreeExpr> items;
  for (size_t i = 0; i < n; ++i) items.push_back(TreeExpr::leaf(i));
  size_t used = 0, passes = 1, evaluations = 0;
  while (items.size() >= 2) {
    // A fixed order of the items decides which pairs are scored before the budget ends, and which
    // two are merged when none was.
    std::stable_sort(items.begin(), items.end(), [](const TreeExpr& a, const TreeExpr& b) {
      return a.height != b.height ? a.height < b.height : a.key < b.key;
    });
    std::optional<PairScore> best;
    // If the budget allows no score in this pass, these indices merge the first two items, those
    // lowest in height. Running out of budget here thus costs quality but still yields a tree;
    // later passes fall back the same way, because used no longer grows.
    size_t bi = 0, bj = 1;
    bool out_of_budget = false;
    for (size_t i = 0; i < items.size() && !out_of_budget; ++i) {
      for (size_t j = 0; j < items.size(); ++j) {
        if (j == i) continue;
        size_t next = 0;
        if (__builtin_add_overflow(used, pair_cost, &next) || next > remaining) {
          out_of_budget = true;
          break;
        }
        used = next;
        ++evaluations;
        PairScore s{greedy_merge_score(items[i], items[j], MergeScore::ResultElements, axes, dims, axis_operands,
                                       reduced),
                    greedy_merge_score(items[i], items[j], MergeScore::ContractedElements, axes, dims,
                                       axis_operands, reduced),
                    std::max(items[i].height, items[j].height) + 1, &items[i].key, &items[j].key};
        if (!best || less_score(s, *best)) {
          best = s;
          bi = i;
          bj = j;
        }
      }
    }
    TreeExpr left = std::move(items[bi]), right = std::move(items[bj]);
    // The larger index goes first, since erasing the smaller one would shift the other item.
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(std::max(bi, bj)));
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(std::min(bi, bj)));
    auto merged = TreeExpr::merge(std::move(left), std::move(right));
    if (!merged) return fail(merged.error());
    items.push_back(std::move(*merged));
    ++passes;
  }
  GreedyResult r;
  r.strategy = EinsumContractionTreeStrategy::Greedy;
  r.stats.states = passes;
  r.stats.evaluations = evaluations;
  if (__builtin_add_overflow(used, *estimate, &r.stats.work_used)) return fail(EinsumTreeSearchFailure::SizeOverflow);
  r.stats.work_reserved = *estimate;
  // Must be read before items is moved out below. One item remains at this point, because
  // greedy_estimate has refused n = 0.
  r.stats.max_height = items.front().height;
  r.stats.key_bytes = items.front().key.size();
  r.trees = std::move(items);
  return r;
}

EinsumContractionTreePlan build_contraction_tree(const std::vector<EinsumOperandPlan>& operands,
                                                 const std::vector<EinsumLogicalAxis>& logical_axes,
                                                 const std::vector<EinsumAxis>& output_axes,
                                                 const std::vector<EinsumAxis>& reduced_axes,
                                                 const EinsumTreePlanningLimits& limits) {
  const size_t n = operands.size();
  AxisDims dims;
  AxisOperands axis_operands;
  std::vector<EinsumAxis> axes;
  for (const EinsumLogicalAxis& la : logical_axes) {
    dims[la.axis] = la.dimension;
    // A set, so an operand that repeats an axis is listed once for it.
    auto& ops = axis_operands[la.axis];
    for (const EinsumAxisRef& r : la.references) ops.insert(r.input);
    axes.push_back(la.axis);
  }
  const std::set<EinsumAxis> reduced(reduced_axes.begin(), reduced_axes.end());
  const std::set<EinsumAxis> output_set(output_axes.begin(), output_axes.end());

  EinsumContractionTreePlan plan;
  plan.operand_count = n;
  plan.axis_count = axes.size();
  plan.limits = limits;
  for (size_t i = 0; i < n; ++i) plan.operand_order.push_back(i);

  std::vector<TreeExpr> trees;
  // n < 64 is tested first to keep the shifts defined. Whatever the limits say, exact search stops
  // at 8 operands, which already have 17,297,280 ordered trees, and the bound of 2^54 keeps the
  // budget multiplication in enumerate_exact_trees from overflowing.
  const bool exact = n < 64 && n <= std::min<size_t>(limits.max_exact_operands, 8) &&
                     axes.size() <= limits.max_exact_axes && ((size_t{1} << n) - 1) <= limits.max_exact_subsets &&
                     limits.max_exact_trees < (size_t{1} << 54);
  std::optional<std::pair<std::vector<TreeExpr>, EinsumTreeSearchStats>> found;
  if (exact) found = enumerate_exact_trees(n, limits);
  // An exact search that hit a limit returns nothing, and its partial lists are dropped in favour
  // of the greedy tree.
  if (found) {
    trees = std::move(found->first);
    plan.stats = found->second;
    plan.strategy = EinsumContractionTreeStrategy::Exact;
  } else {
    GreedyResult g = greedy_tree(n, axes, dims, axis_operands, reduced, limits.greedy_budget);
    plan.stats = g.stats;
    plan.strategy = g.strategy;
    plan.failure = g.failure;
    // A failed plan carries its statistics and failure code but no axes, candidates or selection.
    if (g.strategy == EinsumContractionTreeStrategy::Failed) return plan;
    trees = std::move(g.trees);
  }

  plan.axes = axes;
  plan.output_axes = output_axes;
  plan.reduced_axes = reduced;
  plan.axis_operands = axis_operands;
  // The context refers to fields of plan and to locals, so they must be filled before this point
  // and stay unchanged while candidates are built.
  const LoweringContext ctx{operands, n, plan.axes, dims, plan.axis_operands, output_set, plan.reduced_axes,
                            plan.output_axes};
  for (const TreeExpr& t : trees) {
    CandidateResult c = build_candidate(t, ctx);
    EinsumContractionTreeCandidate cand{t.key, {}};
    if (c)
      cand.plan = std::move(*c);
    else
      cand.plan = c.error();
    plan.candidates.push_back(std::move(cand));
  }
  // Has to happen before the selection below, which stores an index into this vector.
  std::stable_sort(plan.candidates.begin(), plan.candidates.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });

  // Compares field by field in the order of the array, so a later field matters only when the
  // earlier ones tie or are both symbolic. Both candidates must be supported.
  auto static_less = [](const EinsumContractionTreeCandidate& a, const EinsumContractionTreeCandidate& b) {
    const EinsumContractionTreeStaticCost &x = a.supported()->cost, &y = b.supported()->cost;
    const SymbolicCount EinsumContractionTreeStaticCost::*fields[] = {
        &EinsumContractionTreeStaticCost::flops,
        &EinsumContractionTreeStaticCost::non_contraction_flops,
        &EinsumContractionTreeStaticCost::temporary_elements,
        &EinsumContractionTreeStaticCost::peak_live_elements,
        &EinsumContractionTreeStaticCost::temporary_traffic_elements,
        &EinsumContractionTreeStaticCost::relayout_elements,
        &EinsumContractionTreeStaticCost::broadcast_read_elements};
    for (auto f : fields)
      if (auto c = compare_static(x.*f, y.*f); c != 0) return c < 0;
    if (x.slot_count != y.slot_count) return x.slot_count < y.slot_count;
    return a.id < b.id;
  };
  for (size_t i = 0; i < plan.candidates.size(); ++i) {
    const auto* s = plan.candidates[i].supported();
    if (!s) continue;
    const auto& c = s->cost;
    // One symbolic field in any supported candidate sets the flag, even if that candidate is not
    // selected.
    for (const SymbolicCount* f : {&c.flops, &c.non_contraction_flops, &c.temporary_elements, &c.peak_live_elements,
                                   &c.temporary_traffic_elements, &c.relayout_elements, &c.broadcast_read_elements})
      plan.symbolic_costs = plan.symbolic_costs || !f->is_fixed();
    if (!plan.selected || static_less(plan.candidates[i], plan.candidates[*plan.selected])) plan.selected = i;
  }
  return plan;
}

}  // namespace tree

}  // namespace tarnel_ir::einsum
