/*
 * Checks how experts are picked and weighted for mixture-of-experts routing, first one row at a
 * time and then as a whole plan. routing_weights returns the k chosen experts of a row in rank
 * order, each with a weight taken from a softmax or from separate router weights.
 * RoutingPlan::build regroups such picks by expert, and build_row_slots then adds the way back
 * from a row to its entries. The plan test compares its weights with those of routing_weights.
 */
#include "ep_cpu/kernels/moe/routing.h"
#include "ep_cpu/float_bits.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tarnel_ep_cpu::kernels::moe::ExpertSegment;
using tarnel_ep_cpu::kernels::moe::routing_weights;
using tarnel_ep_cpu::kernels::moe::RoutingPlan;

using tarnel_test::kInf;

// Drops the weights and keeps the order in which the experts are returned, so the comparisons
// below check rank as well as membership.
std::vector<uint64_t> experts_of(const std::vector<float>& logits, uint64_t k) {
  std::vector<uint64_t> out;
  for (const auto& r : routing_weights(logits, std::nullopt, k, false)) out.push_back(r.expert);
  return out;
}

TEST(MoeRouting, SelectionFollowsTheTotalOrderWithTiesToTheLowerIndex) {
  const float qnan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<float> logits;
    uint64_t k;
    std::vector<uint64_t> expected;
  };
  // For the first case, experts 1 and 2 tie at 2.0, and the lower index comes first. A k above the
  // expert count yields all the experts in rank order.
  const Case cases[] = {
      {"bit-identical logits", {1.0f, 2.0f, 2.0f, 0.5f}, 2, {1, 2}},
      {"+0 ranks above -0", {-0.0f, 0.0f}, 2, {1, 0}},
      {"+NaN above everything", {5.0f, qnan, kInf}, 1, {1}},
      {"-NaN below everything", {-qnan, -kInf, -1.0f}, 3, {2, 1, 0}},
      {"k above E", {3.0f, 1.0f, 2.0f}, 7, {0, 2, 1}},
      {"k zero", {3.0f, 1.0f}, 0, {}},
      {"no experts", {}, 2, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(experts_of(c.logits, c.k), c.expected) << c.what;
}

TEST(MoeRouting, SoftmaxWeightsPlainAndRenormalized) {
  const std::vector<float> logits = {1.0f, 2.0f, 3.0f};
  auto plain = routing_weights(logits, std::nullopt, 1, false);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].expert, 2u);
  // The softmax covers all three logits although only one expert is kept: dividing through by e^3
  // gives 1 / (e^-2 + e^-1 + 1), about 0.665.
  EXPECT_FLOAT_EQ(plain[0].weight, 1.0f / (std::exp(-2.0f) + std::exp(-1.0f) + 1.0f));

  auto norm = routing_weights(logits, std::nullopt, 2, true);
  ASSERT_EQ(norm.size(), 2u);
  EXPECT_EQ(norm[0].expert, 2u);
  EXPECT_EQ(norm[1].expert, 1u);
  // Renormalizing divides by the sum of the two kept weights, so logit 1.0 drops out: about 0.731
  // and 0.269.
  EXPECT_FLOAT_EQ(norm[0].weight, 1.0f / (1.0f + std::exp(-1.0f)));
  EXPECT_FLOAT_EQ(norm[1].weight, std::exp(-1.0f) / (1.0f + std::exp(-1.0f)));
}

TEST(MoeRouting, NonFiniteLogitsMakeTheRowNaN) {
  const float qnan = std::numeric_limits<float>::quiet_NaN();
  for (const std::vector<float>& logits :
       {std::vector<float>{0.0f, kInf, 1.0f}, std::vector<float>{-kInf, -kInf}, std::vector<float>{1.0f, qnan}}) {
    for (const auto& r : routing_weights(logits, std::nullopt, 2, false)) EXPECT_TRUE(std::isnan(r.weight));
  }
}

TEST(MoeRouting, RouterWeightsReplaceTheSoftmax) {
  const std::vector<float> logits = {3.0f, 1.0f, 2.0f};
  const std::vector<float> w = {0.5f, 0.25f, -0.5f};
  // Logits 3, 1, 2 pick experts 0 and 2, whose router weights 0.5 and -0.5 sum to zero. The
  // expected result is zero weights, not a division by that sum.
  auto zero_sum = routing_weights(logits, std::span<const float>(w), 2, true);
  ASSERT_EQ(zero_sum.size(), 2u);
  EXPECT_EQ(zero_sum[0].weight, 0.0f);
  EXPECT_EQ(zero_sum[1].weight, 0.0f);

  auto raw = routing_weights(logits, std::span<const float>(w), 2, false);
  EXPECT_EQ(raw[0].weight, 0.5f);
  EXPECT_EQ(raw[1].weight, -0.5f);

  const std::vector<float> w2 = {1.0f, 0.0f, 3.0f};
  auto norm = routing_weights(logits, std::span<const float>(w2), 2, true);
  EXPECT_EQ(norm[0].weight, 0.25f);
  EXPECT_EQ(norm[1].weight, 0.75f);
}

TEST(MoeRouting, PlanIsExpertMajorWithRowSlotsInExpertOrder) {
  // Row 0 picks experts 3 then 1, row 1 picks 1 then 0, row 2 picks 1 then 3.
  const std::vector<float> logits = {0, 1, 0, 2, 1, 2, 0, 0, 0, 2, 0, 1};
  RoutingPlan plan = RoutingPlan::build(logits, 3, 4, 2, false);
  // Reading both arrays together, entry 0 is row 1 on expert 0, entries 1 to 3 are rows 0, 1 and 2
  // on expert 1, and entries 4 and 5 are rows 0 and 2 on expert 3.
  EXPECT_EQ(plan.assignment_row, (std::vector<uint32_t>{1, 0, 1, 2, 0, 2}));
  EXPECT_EQ(plan.assignment_expert, (std::vector<uint32_t>{0, 1, 1, 1, 3, 3}));
  // A segment holds the expert, its first entry and its entry count. Expert 2 was picked by no row
  // and gets no segment.
  EXPECT_EQ(plan.segments, (std::vector<ExpertSegment>{{0, 0, 1}, {1, 1, 3}, {3, 4, 2}}));
  EXPECT_TRUE(plan.row_slots.empty());
  plan.build_row_slots();
  // Two slots per row, in rising expert order and not in rank order: row 0 finds expert 1 at entry
  // 1 and expert 3 at entry 4.
  EXPECT_EQ(plan.row_slots, (std::vector<int32_t>{1, 4, 0, 2, 3, 5}));
  // Each weight is the row's softmax probability of that expert.
  const auto row0 = routing_weights(std::span<const float>(logits).first(4), std::nullopt, 2, false);
  EXPECT_EQ(plan.assignment_weight[4], row0[0].weight);
  EXPECT_EQ(plan.assignment_weight[1], row0[1].weight);
}

TEST(MoeRouting, EmptyPlan) {
  RoutingPlan plan = RoutingPlan::build({}, 0, 4, 2, true);
  EXPECT_TRUE(plan.assignment_row.empty());
  EXPECT_TRUE(plan.segments.empty());
  plan.build_row_slots();
  EXPECT_TRUE(plan.row_slots.empty());
}

}  // namespace
