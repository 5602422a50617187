// Contraction trees of multi-input Einsum equations: which trees are searched,
// how one lowers into steps and slots, what it costs, and how a plan is
// re-scored with an execution's extents.
#include "ir/einsum/tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/einsum/plan.h"

namespace tarnel_ir::einsum {
namespace einsum_tree_test {

// -1 stands for an extent unknown at planning time.
using Shape = std::vector<int64_t>;

// A negative entry becomes a symbolic dimension and any other entry a fixed one, so {-1, 3} plans
// an input whose first extent is known only at execution. The number of shapes must equal the
// number of terms in the equation, since it is passed to the parser as the operand count.
EinsumShapePlan plan_of(const std::string& equation, const std::vector<Shape>& shapes) {
  auto parsed = ParsedEquation::parse(equation, shapes.size());
  EXPECT_TRUE(parsed.has_value());
  std::vector<InputMeta> metas;
  for (const Shape& s : shapes) {
    InputMeta m;
    for (int64_t d : s) m.dims.push_back(d < 0 ? EinsumDimension::symbolic() : EinsumDimension::of(uint64_t(d)));
    metas.push_back(std::move(m));
  }
  auto plan = build_shape_plan(equation, std::move(*parsed), metas, false);
  // The error is read only when there is no plan, because a successful result holds none.
  EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error().message());
  return std::move(*plan);
}

// The reference points into the plan, so the plan has to outlive it. The tests therefore keep the
// plan in a named local, or use the tree within the same full expression.
const EinsumContractionTreePlan& tree_of(const EinsumShapePlan& plan) {
  EXPECT_TRUE(plan.semantic.contraction_tree.has_value());
  return *plan.semantic.contraction_tree;
}

// Looks a candidate up by its exact tree text, so "(0,1)" and "(1,0)" are different candidates.
// The result refers into the tree plan and lives no longer than that does.
const EinsumSupportedContractionTreeCandidate& candidate(const EinsumContractionTreePlan& t, const std::string& id) {
  for (const auto& c : t.candidates)
    if (c.id == id) {
      EXPECT_NE(c.supported(), nullptr) << id;
      return *c.supported();
    }
  ADD_FAILURE() << "no candidate " << id;
  // A missing id has already been recorded as a failure. The static object gives the caller a
  // valid reference to read, so the test goes on to its remaining checks.
  static EinsumSupportedContractionTreeCandidate none;
  return none;
}

// Writes one character per axis in order, with an ellipsis axis as a dot, so a whole axis list can
// be compared with a short literal.
std::string axes_text(const std::vector<EinsumAxis>& axes) {
  std::string s;
  for (const EinsumAxis& a : axes) s += a.is_ellipsis() ? '.' : a.as_label()->letter;
  return s;
}

// A symbolic count fails the test and reads as 0. An expected value of 0 is still checked
// properly, because the is_fixed expectation fails separately.
u128 fixed(const SymbolicCount& c) {
  EXPECT_TRUE(c.is_fixed());
  return c.fixed.value_or(0);
}

// A chain of n operands over n + 1 labels plus `extra` output-only labels on
// the first operand, all of extent 2.
std::pair<std::string, std::vector<Shape>> chain(size_t n, size_t extra) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string eq, out;
  std::vector<Shape> shapes;
  for (size_t i = 0; i < n; ++i) {
    std::string term{letters[i], letters[i + 1]};
    if (i == 0)
      for (size_t e = 0; e < extra; ++e) term += letters[n + 1 + e];
    eq += (i ? "," : "") + term;
    shapes.push_back(Shape(term.size(), 2));
  }
  out = std::string{letters[0], letters[n]};
  for (size_t e = 0; e < extra; ++e) out += letters[n + 1 + e];
  return {eq + "->" + out, shapes};
}

TEST(EinsumTreeSearch, StrategyAndCandidateCountByInputsAndAxes) {
  struct Case {
    size_t n, extra;
    EinsumContractionTreeStrategy strategy;
    size_t candidates;
    uint8_t failure;
  };
  // Exact search lists every ordered binary tree over the operands, with left and right distinct:
  // n! leaf orders times the number of tree shapes. That is 2 * 1, 6 * 2, 24 * 5 and 120 * 14 for
  // two to five inputs. With six inputs the greedy search returns a single tree, provided its work
  // estimate fits the budget.
  const Case cases[] = {
      {2, 0, EinsumContractionTreeStrategy::Exact, 2, kNoTreeSearchFailure},
      {3, 0, EinsumContractionTreeStrategy::Exact, 12, kNoTreeSearchFailure},
      {4, 0, EinsumContractionTreeStrategy::Exact, 120, kNoTreeSearchFailure},
      {5, 0, EinsumContractionTreeStrategy::Exact, 1680, kNoTreeSearchFailure},
      {6, 1, EinsumContractionTreeStrategy::Greedy, 1, kNoTreeSearchFailure},    // 8 axes
      {6, 14, EinsumContractionTreeStrategy::Greedy, 1, kNoTreeSearchFailure},   // 21 axes
      {6, 15, EinsumContractionTreeStrategy::Failed, 0, 0},                      // 22 axes: over budget
  };
  for (const Case& c : cases) {
    auto [eq, shapes] = chain(c.n, c.extra);
    const EinsumShapePlan plan = plan_of(eq, shapes);
    const EinsumContractionTreePlan& t = tree_of(plan);
    SCOPED_TRACE(eq);
    EXPECT_EQ(t.strategy, c.strategy);
    EXPECT_EQ(t.candidates.size(), c.candidates);
    EXPECT_EQ(t.failure, c.failure);
    EXPECT_EQ(t.operand_count, c.n);
    // A strict comparison proves both that the candidates are sorted by id and that no tree is
    // listed twice.
    for (size_t i = 1; i < t.candidates.size(); ++i) EXPECT_LT(t.candidates[i - 1].id, t.candidates[i].id);
    EXPECT_EQ(t.selected.has_value(), c.candidates > 0);
    if (c.strategy == EinsumContractionTreeStrategy::Failed) {
      EXPECT_TRUE(t.axes.empty());
    }
  }
  auto [eq8, shapes8] = chain(6, 1);
  // Pins the work reserved for the six-input, eight-axis chain, so a change to the estimate shows
  // up here even if the chosen strategy stays the same. The temporary plan lives until the end of
  // this statement, which keeps the reference from tree_of valid.
  EXPECT_EQ(tree_of(plan_of(eq8, shapes8)).stats.work_reserved, 1636u);
}

TEST(EinsumTreeSearch, GreedyWithoutBudgetMergesTheFirstTwoItems) {
  // ij,jk,kl->il: three inputs, four axes, estimate 9 * 4 + 24 + 16 * 5 * 4 = 380.
  const std::vector<EinsumAxis> axes{EinsumAxis::label('i'), EinsumAxis::label('j'), EinsumAxis::label('k'),
                                     EinsumAxis::label('l')};
  tree::AxisDims dims;
  for (const EinsumAxis& a : axes) dims[a] = EinsumDimension::of(2);
  // Maps each axis to the operands that carry it: j is on operands 0 and 1, k on 1 and 2, while i
  // and l have one operand each. The reduced set holds j and k, the two labels absent from the
  // output il.
  const tree::AxisOperands ops{{axes[0], {0}}, {axes[1], {0, 1}}, {axes[2], {1, 2}}, {axes[3], {2}}};
  const std::set<EinsumAxis> reduced{axes[1], axes[2]};
  // A budget equal to the estimate admits the search but leaves nothing for scoring pairs. Items 0
  // and 1 are merged unscored, the merged item goes behind leaf 2, and the last merge then gives
  // (2,(0,1)).
  tree::GreedyResult none = tree::greedy_tree(3, axes, dims, ops, reduced, 380);
  ASSERT_EQ(none.strategy, EinsumContractionTreeStrategy::Greedy);
  EXPECT_EQ(none.trees[0].key, "(2,(0,1))");  // leaves sort before the merged item
  EXPECT_EQ(none.stats.evaluations, 0u);
  EXPECT_EQ(none.stats.states, 3u);
  // One unit below the estimate is refused before any tree is built, so 380 is an inclusive limit.
  tree::GreedyResult over = tree::greedy_tree(3, axes, dims, ops, reduced, 379);
  EXPECT_EQ(over.strategy, EinsumContractionTreeStrategy::Failed);
  EXPECT_EQ(over.failure, static_cast<uint8_t>(EinsumTreeSearchFailure::BudgetExceeded));
  EXPECT_TRUE(over.trees.empty());
  // Pair cost 4 + 1 + 6 = 11: one pair fits, (0,1) is scored and merged.
  tree::GreedyResult one = tree::greedy_tree(3, axes, dims, ops, reduced, 380 + 11);
  EXPECT_EQ(one.stats.evaluations, 1u);
  EXPECT_EQ(one.trees[0].key, "(2,(0,1))");
}

// A leaf has height 0 and each turn of the loop puts the whole tree under one more merge, so after
// 64 merges the height is exactly 64, the last one allowed. The next merge must return an error
// instead of a tree.
TEST(EinsumTreeSearch, MergeRefusesTreesHigherThan64) {
  TreeExpr t = TreeExpr::leaf(0);
  for (size_t i = 1; i <= 64; ++i) {
    auto m = TreeExpr::merge(std::move(t), TreeExpr::leaf(i));
    ASSERT_TRUE(m.has_value()) << i;
    t = std::move(*m);
  }
  EXPECT_EQ(t.height, 64u);
  // The tree is passed as a copy here, not moved as in the loop, because this call is expected to
  // fail.
  auto refused = TreeExpr::merge(t, TreeExpr::leaf(65));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), EinsumTreeSearchFailure::TooDeep);
  auto small = TreeExpr::merge(TreeExpr::leaf(0), TreeExpr::leaf(12));
  EXPECT_EQ(small->key, "(0,12)");
  EXPECT_EQ(small->footprint, 2u + 2u + 6u + 2u + 1u);
}

TEST(EinsumTreeSearch, GreedyPrefersTheSmallerResultThenTheSmallerLeftKey) {
  // Operands 1 and 2 share the big axis j: merging them first leaves only
  // i and k; the tie between (1,2) and (2,1) goes to the smaller left key.
  const EinsumShapePlan plan = plan_of("ai,ij,jk,kb,bc,cd->ad", {{2, 2}, {2, 50}, {50, 2}, {2, 2}, {2, 2}, {2, 2}});
  const EinsumContractionTreePlan& t = tree_of(plan);
  ASSERT_EQ(t.strategy, EinsumContractionTreeStrategy::Greedy);
  ASSERT_EQ(t.candidates.size(), 1u);
  // Only the first merge is pinned. The id also contains the later merges, so the test searches
  // for the pair inside it.
  EXPECT_NE(t.candidates[0].id.find("(1,2)"), std::string::npos) << t.candidates[0].id;
}

TEST(EinsumTreeLowering, MatmulCandidatesAndTheirCosts) {
  const EinsumShapePlan plan = plan_of("ij,jk->ik", {{2, 3}, {3, 4}});
  // A GEMM-form plan still carries its tree plan.
  const EinsumContractionTreePlan& t = tree_of(plan);
  ASSERT_EQ(t.candidates.size(), 2u);
  EXPECT_EQ(t.candidates[0].id, "(0,1)");
  EXPECT_EQ(t.candidates[1].id, "(1,0)");
  const auto& ab = candidate(t, "(0,1)");
  const auto& ba = candidate(t, "(1,0)");
  // Each of the 2 * 4 results takes 3 multiplications and 2 additions, so the work is 8 * 5 = 40
  // whichever operand is on the left.
  EXPECT_EQ(fixed(ab.cost.flops), 40u);
  EXPECT_EQ(fixed(ba.cost.flops), 40u);
  EXPECT_EQ(fixed(ab.cost.relayout_elements), 0u);
  // With the operands swapped, jk has its contracted axis first on the left and ij has it last on
  // the right, so neither can be read in place, and the result comes out as ki. The 52 equals 2 *
  // (12 + 6 + 8), twice the elements of both inputs and the output.
  EXPECT_EQ(fixed(ba.cost.relayout_elements), 52u);
  EXPECT_EQ(ba.output_permutation, (std::vector<size_t>{1, 0}));
  EXPECT_EQ(ab.temporaries.size(), 0u);
  // Values are numbered with the inputs first, so the only step of a two-input tree produces value
  // 2. That value is the root and takes no temporary.
  EXPECT_EQ(ab.root, 2u);
  // Flops tie at 40, so the candidate without relayout wins.
  EXPECT_EQ(t.selected, 0u);
  EXPECT_FALSE(t.symbolic_costs);
}

TEST(EinsumTreeLowering, LeafReductionsTakeSlotsAndTheRootNone) {
  // Labels i and k each occur in one input and not in the output, so each can be summed within its
  // own operand before the contraction. Label j is shared and has to wait for the binary step. The
  // steps thus produce values 2, 3 and 4, with 4 as the root.
  const EinsumShapePlan plan = plan_of("ij,jk->", {{2, 3}, {3, 4}});
  ASSERT_TRUE(std::holds_alternative<EinsumPlanningClassification::ContractionTree>(plan.planning.v));
  const auto& c = candidate(tree_of(plan), "(0,1)");
  ASSERT_EQ(c.steps.size(), 3u);
  ASSERT_NE(c.steps[0].reduce(), nullptr);
  EXPECT_EQ(c.steps[0].reduce()->output, 2u);
  EXPECT_EQ(axes_text(c.steps[0].reduce()->reduced_axes), "i");
  EXPECT_EQ(fixed(c.steps[0].reduce()->reduced_elements), 2u);
  EXPECT_EQ(c.steps[1].reduce()->output, 3u);
  ASSERT_NE(c.steps[2].binary(), nullptr);
  EXPECT_EQ(c.steps[2].binary()->output, 4u);
  EXPECT_EQ(axes_text(c.steps[2].binary()->contracted_axes), "j");
  ASSERT_EQ(c.temporaries.size(), 2u);
  EXPECT_EQ(c.temporaries[0].slot, 0u);
  EXPECT_EQ(c.temporaries[1].slot, 1u);
  // Both reduced operands are read by step 2, so they are live together and cannot share a slot.
  EXPECT_EQ(c.temporaries[0].last_step, 2u);
  EXPECT_EQ(c.root, 4u);
  EXPECT_EQ(c.retained_slot_count(), 2u);
  // Reduce work: 3 * (2 - 1) + 3 * (4 - 1); binary: 1 * (2 * 3 - 1).
  EXPECT_EQ(fixed(c.cost.non_contraction_flops), 12u);
  EXPECT_EQ(fixed(c.cost.flops), 17u);
}

TEST(EinsumTreeLowering, ChainReusesSlotsAfterTheLastReader) {
  const EinsumShapePlan plan = plan_of("ij,jk,kl->il", {{2, 3}, {3, 4}, {4, 5}});
  const EinsumContractionTreePlan& t = tree_of(plan);
  // Inputs are values 0 to 2, so the first merge writes value 3 and the second writes value 4, the
  // root. Only value 3 needs a slot, from the step that makes it to the step that reads it.
  const auto& c = candidate(t, "((0,1),2)");
  ASSERT_EQ(c.steps.size(), 2u);
  ASSERT_EQ(c.temporaries.size(), 1u);
  EXPECT_EQ(c.temporaries[0].value, 3u);
  EXPECT_EQ(c.temporaries[0].slot, 0u);
  EXPECT_EQ(c.temporaries[0].first_step, 0u);
  EXPECT_EQ(c.temporaries[0].last_step, 1u);
  EXPECT_EQ(c.root, 4u);
  const auto* last = c.steps[1].binary();
  EXPECT_EQ(axes_text(last->output_axes), "il");
  EXPECT_EQ(c.output_permutation, (std::vector<size_t>{0, 1}));

  // Four inputs, ((0,1),(2,3)): the first temporary is still live when the
  // second is made, so they take slots 0 and 1.
  const EinsumShapePlan four = plan_of("ij,jk,kl,lm->im", {{2, 3}, {3, 4}, {4, 5}, {5, 6}});
  const auto& pair = candidate(tree_of(four), "((0,1),(2,3))");
  ASSERT_EQ(pair.temporaries.size(), 2u);
  EXPECT_EQ(pair.temporaries[0].slot, 0u);
  EXPECT_EQ(pair.temporaries[1].slot, 1u);
  // (((0,1),2),3): each temporary is freed by the step that makes the next,
  // which still takes a new slot; the one after reuses slot 0.
  const auto& left = candidate(tree_of(four), "(((0,1),2),3)");
  ASSERT_EQ(left.temporaries.size(), 2u);
  EXPECT_EQ(left.temporaries[0].slot, 0u);
  EXPECT_EQ(left.temporaries[1].slot, 1u);
  const EinsumShapePlan five = plan_of("ij,jk,kl,lm,mn->in", {{2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}});
  const auto& lchain = candidate(tree_of(five), "((((0,1),2),3),4)");
  ASSERT_EQ(lchain.temporaries.size(), 3u);
  EXPECT_EQ(lchain.temporaries[2].slot, 0u);
  // Peak live: a temporary lives from its step to its last reader.
  EXPECT_EQ(fixed(lchain.cost.peak_live_elements), 2u * 5 + 2u * 6);
}

TEST(EinsumTreeLowering, RelayoutFlagsAndBroadcastBatchAxes) {
  // A diagonal input always needs relayout.
  const EinsumShapePlan diag_plan = plan_of("iij,jk->ik", {{2, 2, 3}, {3, 4}});
  const auto& diag = candidate(tree_of(diag_plan), "(0,1)");
  EXPECT_TRUE(diag.steps[0].binary()->left_relayout);
  // Batch ++ kept ++ contracted on the left and batch ++ contracted ++ kept on
  // the right are read in place.
  const EinsumShapePlan inplace_plan = plan_of("bij,bjk->bik", {{2, 3, 4}, {2, 4, 5}});
  // On the left, b is batch, i kept and j contracted; on the right the order is b, j, k. Both
  // match the layouts that need no copy.
  const auto& inplace = candidate(tree_of(inplace_plan), "(0,1)");
  EXPECT_FALSE(inplace.steps[0].binary()->left_relayout);
  EXPECT_FALSE(inplace.steps[0].binary()->right_relayout);
  // An output ellipsis axis only the left input has is a batch axis there.
  const EinsumShapePlan ell_plan = plan_of("...i,i->...", {{3, 4}, {4}});
  const auto& ell = candidate(tree_of(ell_plan), "(0,1)");
  const auto* b = ell.steps[0].binary();
  EXPECT_EQ(axes_text(b->batch_axes), ".");
  EXPECT_EQ(axes_text(b->left_batch_axes), ".");
  EXPECT_TRUE(b->right_batch_axes.empty());
  // The right input stores 4 elements but is read once for each of the 3 batch entries, which
  // makes 12 reads, 8 more than it holds.
  EXPECT_EQ(fixed(ell.cost.broadcast_read_elements), 3u * 4 - 4);
  EXPECT_TRUE(b->labels_only_contraction);
}

TEST(EinsumTreeLowering, SymbolicExtentsMakeProvisionalCosts) {
  // Both i and l are unknown, so costs cannot be final, yet a provisional candidate must still be
  // selected.
  const EinsumShapePlan plan = plan_of("ij,jk,kl->il", {{-1, 3}, {3, 4}, {4, -1}});
  const EinsumContractionTreePlan& t = tree_of(plan);
  EXPECT_TRUE(t.symbolic_costs);
  ASSERT_TRUE(t.selected.has_value());
  // A zero extent wins over a symbolic one.
  const EinsumShapePlan zero = plan_of("ij,jk->ik", {{-1, 0}, {0, 4}});
  // Here i is symbolic but j is 0, so the product is known to be 0 and the count must come back
  // fixed. Otherwise the helper would fail the test.
  EXPECT_EQ(fixed(candidate(tree_of(zero), "(0,1)").cost.flops), 0u);
}

TEST(EinsumTreeCost, ByteSizeOverflowAndPeakLiveBytes) {
  EinsumTemporaryValuePlan t;
  // The element count itself fits in 128 bits. At 8 bytes each it becomes 2^125 * 2^3 = 2^128, one
  // past the largest value, so only the conversion to bytes overflows.
  t.elements = SymbolicCount::of(u128{1} << 125);
  t.slot = 0;
  auto over = tree::score_candidate({}, {t}, 8);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), EinsumContractionTreeCandidateUnsupportedReason::overflow(
                              EinsumContractionTreeQuantity::ByteSize));
  t.elements = SymbolicCount::of(10);
  auto ok = tree::score_candidate({}, {t}, 8);
  ASSERT_TRUE(ok && ok->exact);
  EXPECT_EQ(ok->exact->peak_live_bytes, 80u);
  // Ten elements of 8 bytes occupy 80 bytes, and traffic is twice that.
  EXPECT_EQ(ok->exact->temporary_traffic_bytes, 160u);
  t.elements = SymbolicCount::symbolic();
  auto sym = tree::score_candidate({}, {t}, 8);
  ASSERT_TRUE(sym.has_value());
  // A symbolic size is not an error: scoring succeeds but gives no exact cost.
  EXPECT_FALSE(sym->exact.has_value());
}

TEST(EinsumTreeResolve, StaticPlansRescoreToTheirStaticChoice) {
  const EinsumShapePlan plan = plan_of("bn,anm,bm->ba", {{4, 5}, {3, 5, 6}, {4, 6}});
  const std::vector<std::vector<uint64_t>> dims{{4, 5}, {3, 5, 6}, {4, 6}};
  auto concrete = plan.resolve_concrete_contraction_tree(dims, 4);
  // The result has two layers: the outer one reports an error, and the inner one is empty when the
  // plan has no contraction tree. Both must be checked before the double dereference.
  ASSERT_TRUE(concrete.has_value());
  ASSERT_TRUE(concrete->has_value());
  const auto& c = **concrete;
  const EinsumContractionTreePlan& t = tree_of(plan);
  ASSERT_EQ(c.candidates.size(), t.candidates.size());
  ASSERT_TRUE(c.selected.has_value());
  EXPECT_EQ(c.candidates[*c.selected].id, t.candidates[*t.selected].id);
  // Pairs the two lists by index, so re-scoring has to keep the candidate order of the plan.
  // Element counts are multiplied by the element size 4 to give bytes, while flops and broadcast
  // reads stay as counts.
  for (size_t i = 0; i < c.candidates.size(); ++i) {
    const auto* s = t.candidates[i].supported();
    ASSERT_TRUE(c.candidates[i].cost.has_value());
    EXPECT_EQ(c.candidates[i].cost->flops, fixed(s->cost.flops));
    EXPECT_EQ(c.candidates[i].cost->temporary_bytes, 4 * fixed(s->cost.temporary_elements));
    EXPECT_EQ(c.candidates[i].cost->relayout_bytes, 4 * fixed(s->cost.relayout_elements));
    EXPECT_EQ(c.candidates[i].cost->peak_live_bytes, 4 * fixed(s->cost.peak_live_elements));
    EXPECT_EQ(c.candidates[i].cost->broadcast_read_elements, fixed(s->cost.broadcast_read_elements));
    // No label is private to one input and absent from the output, so no leaf reduction is added
    // and each tree has just its two merges.
    EXPECT_EQ(c.candidates[i].geometry.size(), 2u);
  }
}

TEST(EinsumTreeResolve, ConcreteExtentsDecideSymbolicPlans) {
  // With l large the cheap order contracts (0,1) first; with i large, (1,2).
  const EinsumShapePlan plan = plan_of("ij,jk,kl->il", {{-1, 8}, {8, 8}, {8, -1}});
  // With i = 1 and l = 500, contracting (0,1) first costs 1 * 8 * 15 + 1 * 500 * 15 = 7620 flops.
  // Starting with (1,2) costs 8 * 500 * 15 + 7500 = 67500. The second call swaps the extents, and
  // with them the winner.
  auto big_l = plan.resolve_concrete_contraction_tree(std::vector<std::vector<uint64_t>>{{1, 8}, {8, 8}, {8, 500}}, 4);
  auto big_i = plan.resolve_concrete_contraction_tree(std::vector<std::vector<uint64_t>>{{500, 8}, {8, 8}, {8, 1}}, 4);
  ASSERT_TRUE(big_l && *big_l && big_i && *big_i);
  const auto& l = **big_l;
  const auto& i = **big_i;
  EXPECT_EQ(l.candidates[*l.selected].id, "((0,1),2)");
  EXPECT_EQ(i.candidates[*i.selected].id, "(0,(1,2))");
}

TEST(EinsumTreeResolve, GreedyPlansSearchAgainAndCarryTheirTree) {
  const EinsumShapePlan plan = plan_of("ai,ij,jk,kb,bc,cd->ad", {{2, -1}, {-1, -1}, {-1, 2}, {2, 2}, {2, 2}, {2, 2}});
  ASSERT_EQ(tree_of(plan).strategy, EinsumContractionTreeStrategy::Greedy);
  // The unknown extents are now given, with j = 50, so merging operands 1 and 2 first is again the
  // way to a small result. The new search may find a tree the plan never held, which is why the
  // candidate must carry its own structure.
  auto r = plan.resolve_concrete_contraction_tree(
      std::vector<std::vector<uint64_t>>{{2, 2}, {2, 50}, {50, 2}, {2, 2}, {2, 2}, {2, 2}}, 8);
  ASSERT_TRUE(r && *r);
  ASSERT_EQ((*r)->candidates.size(), 1u);
  const auto& c = (*r)->candidates[0];
  EXPECT_TRUE(c.cost.has_value());
  ASSERT_TRUE(c.structure.has_value());
  EXPECT_NE(c.id.find("(1,2)"), std::string::npos) << c.id;
}

TEST(EinsumTreeResolve, ErrorsAndPlansWithoutTree) {
  const EinsumShapePlan single = plan_of("ij->i", {{2, 3}});
  // An equation with one input has no tree, and that is reported as an empty success even though
  // the element size is 0. The same size is an error for the two-input plan below.
  auto none = single.resolve_concrete_contraction_tree(std::vector<std::vector<uint64_t>>{{2, 3}}, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  const EinsumShapePlan two = plan_of("ij,jk->ik", {{2, 3}, {3, 4}});
  auto zero = two.resolve_concrete_contraction_tree(std::vector<std::vector<uint64_t>>{{2, 3}, {3, 4}}, 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(),
            "Einsum equation `ij,jk->ik`: runtime contraction-tree re-score received element size 0; provide a "
            "non-zero fixed-width dtype byte size");
  // The plan fixed j at 3, so an extent of 5 on input 1 contradicts it and must be rejected, with
  // the input and axis named in the message.
  auto bad = two.resolve_concrete_contraction_tree(std::vector<std::vector<uint64_t>>{{2, 3}, {5, 4}}, 4);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("plan fixed input #1 axis 0 at 3"), std::string::npos) << bad.error().message();
  // A group product past 64 bits makes that candidate unsupported; the
  // others still compete.
  const EinsumShapePlan sym = plan_of("ijx,jky,klz->ilxyz", {{-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}});
  // In ((0,1),2) the last merge has i, x and y kept together on the left: 2^30 * 2^30 * 2^10 =
  // 2^70, too large for 64 bits. In (0,(1,2)) the kept groups are i with x, 2^60, and the axes of
  // the right side, 2^10, so both fit.
  auto huge = sym.resolve_concrete_contraction_tree(
      std::vector<std::vector<uint64_t>>{{1ull << 30, 1, 1ull << 30}, {1, 1, 1ull << 10}, {1, 1, 1}}, 4);
  ASSERT_TRUE(huge && *huge);
  const auto& hc = **huge;
  bool overflowed = false;
  for (const auto& c : hc.candidates)
    if (c.id == "((0,1),2)") {
      overflowed = c.unsupported == EinsumContractionTreeCandidateUnsupportedReason::overflow(
                                        EinsumContractionTreeQuantity::ElementCount);
      EXPECT_FALSE(c.cost.has_value());
    }
  // The flag starts false, so the test also fails if the candidate is dropped from the list
  // instead of being marked unsupported.
  EXPECT_TRUE(overflowed);
  ASSERT_TRUE(hc.selected.has_value());
  EXPECT_TRUE(hc.candidates[*hc.selected].cost.has_value());
}

}  // namespace einsum_tree_test
}  // namespace tarnel_ir::einsum
