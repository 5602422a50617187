/*
 * Checks the arithmetic of the expert networks from single numbers up to whole layers. Scalar
 * activations and gates are compared with closed formulas. Seeded random weights and logits then
 * pass through a routing plan into the grouped and the per-expert driver, whose outputs are
 * compared with each other and with a plain reference. The remaining tests cover empty layers, the
 * work threshold that picks a driver, and the row loop. That threshold comes from a process-wide
 * environment variable, so the tests that set it share a fixture that clears it.
 */
#include "ep_cpu/kernels/moe/expert_ffn.h"
#include "ep_cpu/float_bits.h"
#include "ep_cpu/scheduling/loops/general_loops.h"

#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace expert_ffn_test {

using namespace tarnel_ep_cpu::kernels::moe;

using tarnel_test::kInf;

TEST(MoeExpertFfn, ElementFunctions) {
  const float qnan = std::numeric_limits<float>::quiet_NaN();
  // Compared as bits because -0.0f == 0.0f would hide the sign: Relu must turn both -0 and NaN
  // into +0.
  EXPECT_EQ(std::bit_cast<uint32_t>(activate(MoeActivation::Relu, -0.0f)), 0u);
  EXPECT_EQ(std::bit_cast<uint32_t>(activate(MoeActivation::Relu, qnan)), 0u);
  // Multiplying -inf by a factor that has reached 0 would give NaN, so this limit needs its own
  // check.
  EXPECT_EQ(activate(MoeActivation::Gelu, -kInf), 0.0f);
  EXPECT_TRUE(std::isnan(activate(MoeActivation::Gelu, qnan)));
  // This is the value of the tanh approximation; the erf form gives about 0.8413447, far outside
  // the tolerance.
  EXPECT_NEAR(activate(MoeActivation::Gelu, 1.0f), 0.8411920f, 1e-7);
  EXPECT_FLOAT_EQ(activate(MoeActivation::Silu, 2.0f), 2.0f / (1.0f + std::exp(-2.0f)));
  EXPECT_EQ(activate(MoeActivation::Identity, -3.5f), -3.5f);
}

TEST(MoeExpertFfn, GatedValueClampsAndScales) {
  MoeAttributes a;
  a.activation = MoeActivation::Swiglu;
  // With only the activation set, the gate reduces to l * g * sigmoid(g), with no clamping even at
  // g = 3.
  for (float g : {-2.0f, 0.5f, 3.0f}) {
    const float l = 1.5f;
    EXPECT_FLOAT_EQ(gated(g, l, a), l * g / (1.0f + std::exp(-g)));
  }
  a.swiglu_limit = 1.0f;
  a.activation_alpha = 1.702f;
  a.activation_beta = 1.0f;
  const float s = 1.0f / (1.0f + std::exp(-1.702f));
  // The limit clamps l from -5 to -1, and adding beta = 1 makes that factor 0, so the whole
  // product is 0.
  EXPECT_FLOAT_EQ(gated(3.0f, -5.0f, a), (-1.0f + 1.0f) * (s * 1.0f));
  // A NaN gate counts as the upper limit 1, so the result is 1.5 * sigmoid(1.702) and not NaN.
  EXPECT_FLOAT_EQ(gated(std::numeric_limits<float>::quiet_NaN(), 0.5f, a), (0.5f + 1.0f) * s);
}

// Deterministic pseudo-random values in [-1, 1).
std::vector<float> values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  // The standard fixes the output of mt19937 but not how this distribution maps it to floats, so
  // tests should not hard-code the values.
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// The table of layers fills this struct by position, so reordering the fields changes the meaning
// of its rows.
struct Layer {
  uint64_t rows, hidden, inter, experts, k;
  MoeAttributes attrs;
  bool fc3, biases;
};

// Obvious per-row reference: each chosen expert's network in double, summed
// in ascending expert order.
std::vector<float> reference(const Layer& L, uint64_t F, const std::vector<float>& x, const std::vector<float>& logits,
                             const std::vector<float>& w1, const std::vector<float>& b1, const std::vector<float>& w2,
                             const std::vector<float>& b2, const std::vector<float>& w3, const std::vector<float>& b3) {
  const uint64_t H = L.hidden, I = L.inter;
  std::vector<float> out(L.rows * H, 0.0f);
  for (uint64_t r = 0; r < L.rows; ++r) {
    // Routes straight from the row's logits, so the reference does not depend on how RoutingPlan
    // groups rows.
    auto routes = routing_weights(std::span<const float>(logits).subspan(r * L.experts, L.experts), std::nullopt, L.k,
                                  L.attrs.normalize_routing_weights);
    // Float addition depends on order, so the experts' contributions are added in one fixed order.
    std::sort(routes.begin(), routes.end(), [](auto& a, auto& b) { return a.expert < b.expert; });
    for (const RoutedExpert& re : routes) {
      const uint64_t e = re.expert;
      auto proj = [&](const std::vector<float>& w, const std::vector<float>* b, const std::vector<float>& in,
                      uint64_t n, uint64_t kk) {
        std::vector<float> y(n);
        for (uint64_t j = 0; j < n; ++j) {
          double s = 0;
          // Weights are laid out by expert, then output, then input. With e = 1, n = 12, j = 2, kk
          // = 16 and c = 3 the index is (12 + 2) * 16 + 3 = 227.
          for (uint64_t c = 0; c < kk; ++c) s += double(in[c]) * w[(e * n + j) * kk + c];
          // The double sum is rounded to float first, and the bias is then added in float.
          y[j] = float(s) + (b ? (*b)[e * n + j] : 0.0f);
        }
        return y;
      };
      const std::vector<float> xr(x.begin() + r * H, x.begin() + (r + 1) * H);
      std::vector<float> h = proj(w1, L.biases ? &b1 : nullptr, xr, F, H);
      std::vector<float> act(I);
      const NetworkForm form = network_form(L.attrs, L.fc3);
      if (form == NetworkForm::SeparateGate) {
        std::vector<float> g3 = proj(w3, L.biases ? &b3 : nullptr, xr, I, H);
        // The first projection supplies the gate and the third the gated value; swapping them
        // changes the result.
        for (uint64_t j = 0; j < I; ++j) act[j] = gated(h[j], g3[j], L.attrs);
      } else if (form == NetworkForm::FusedGate) {
        for (uint64_t j = 0; j < I; ++j) {
          // For I = 8 and j = 3, fusion 1 reads the pair at 6 and 7, while the other layout reads
          // 3 and 11.
          act[j] = L.attrs.swiglu_fusion == 1 ? gated(h[2 * j], h[2 * j + 1], L.attrs) : gated(h[j], h[j + I], L.attrs);
        }
      } else {
        for (uint64_t j = 0; j < I; ++j) act[j] = activate(L.attrs.activation, h[j]);
      }
      std::vector<float> y = proj(w2, L.biases ? &b2 : nullptr, act, H, I);
      // The routing weight scales the finished output, bias included.
      for (uint64_t c = 0; c < H; ++c) out[r * H + c] += y[c] * re.weight;
    }
  }
  return out;
}

MoeAttributes attrs_of(MoeActivation a, int64_t fusion, bool normalize) {
  MoeAttributes m;
  m.activation = a;
  m.swiglu_fusion = fusion;
  m.normalize_routing_weights = normalize;
  // Other activations keep the default alpha, beta and limit.
  if (a == MoeActivation::Swiglu) {
    m.activation_alpha = 1.702f;
    m.activation_beta = 1.0f;
    m.swiglu_limit = 7.0f;
  }
  return m;
}

TEST(MoeExpertFfn, BothDriversMatchTheReferenceInEveryForm) {
  const Layer layers[] = {
      {9, 16, 12, 4, 2, attrs_of(MoeActivation::Relu, 0, false), false, true},
      {7, 8, 24, 3, 1, attrs_of(MoeActivation::Gelu, 0, true), false, false},
      {5, 32, 8, 5, 3, attrs_of(MoeActivation::Silu, 0, false), false, true},
      {6, 16, 8, 4, 2, attrs_of(MoeActivation::Silu, 0, true), true, true},
      {6, 16, 8, 4, 2, attrs_of(MoeActivation::Swiglu, 0, false), true, false},
      {11, 16, 8, 6, 2, attrs_of(MoeActivation::Swiglu, 1, true), false, true},
      {11, 16, 8, 6, 4, attrs_of(MoeActivation::Swiglu, 2, false), false, true},
      {4, 8, 8, 2, 2, attrs_of(MoeActivation::Identity, 0, false), false, false},
  };
  // The seed runs on across arrays and layers, so inserting a layer changes the data of those
  // after it.
  uint32_t seed = 1;
  for (const Layer& L : layers) {
    // A fused gate needs two fc1 outputs, gate and value, for each inner unit.
    const uint64_t F = L.attrs.fused_gate() ? 2 * L.inter : L.inter;
    const uint64_t E = L.experts, H = L.hidden, I = L.inter;
    const auto x = values(L.rows * H, seed++), logits = values(L.rows * E, seed++);
    const auto w1 = values(E * F * H, seed++), b1 = values(E * F, seed++), w2 = values(E * H * I, seed++);
    // The fc3 arrays are generated even for layers that don't use them, so toggling fc3 or biases
    // leaves the other data unchanged.
    const auto b2 = values(E * H, seed++), w3 = values(E * I * H, seed++), b3 = values(E * I, seed++);
    const auto opt = [&](const std::vector<float>& v, bool on) { return on ? OptionalWeights(v) : std::nullopt; };

    RoutingPlan plan = RoutingPlan::build(logits, L.rows, E, L.k, L.attrs.normalize_routing_weights);
    plan.build_row_slots();
    auto per = run_moe_per_expert(plan, x, w1, opt(b1, L.biases), w2, opt(b2, L.biases), opt(w3, L.fc3),
                                  opt(b3, L.fc3 && L.biases), F, H, I, L.attrs);
    auto grp = run_moe_grouped(plan, x, w1, opt(b1, L.biases), w2, opt(b2, L.biases), opt(w3, L.fc3),
                               opt(b3, L.fc3 && L.biases), F, H, I, L.attrs);
    ASSERT_TRUE(per && grp);
    const auto ref = reference(L, F, x, logits, w1, b1, w2, b2, w3, b3);
    const int form = int(network_form(L.attrs, L.fc3));
    for (size_t i = 0; i < ref.size(); ++i) {
      // Both drivers run the same products over the same blocks, so they agree
      // exactly (a zero's sign aside); the reference sums in double.
      EXPECT_EQ((*per)[i] + 0.0f, (*grp)[i] + 0.0f) << "form " << form << " at " << i;
      // The tolerance is absolute near zero and relative for large values: 1e-4 at ref = 0, 4e-4
      // at ref = 3.
      EXPECT_NEAR((*per)[i], ref[i], 1e-4f * (1.0f + std::fabs(ref[i]))) << "form " << form << " at " << i;
    }
  }
}

TEST(MoeExpertFfn, FusedLayoutsGiveTheSameRow) {
  // One row, H = 1, I = 2: fc1 outputs (g0, l0, g1, l1) interleaved and
  // (g0, g1, l0, l1) in halves, with fc2 the identity.
  const std::vector<float> x = {1.0f};
  const std::vector<float> w1_inter = {0.5f, -1.0f, 2.0f, 0.25f};
  const std::vector<float> w1_halves = {0.5f, 2.0f, -1.0f, 0.25f};
  // With H = 1, the two unit weights add both gated values into the single output.
  const std::vector<float> w2 = {1.0f, 1.0f};
  MoeAttributes a = attrs_of(MoeActivation::Swiglu, 1, false);
  auto inter = run_expert_grouped(x, 1, w1_inter, std::nullopt, w2, std::nullopt, std::nullopt, std::nullopt, 4, 1, 2, a);
  a.swiglu_fusion = 2;
  auto halves = run_expert_grouped(x, 1, w1_halves, std::nullopt, w2, std::nullopt, std::nullopt, std::nullopt, 4, 1, 2, a);
  ASSERT_TRUE(inter && halves);
  EXPECT_EQ(*inter, *halves);
  EXPECT_FLOAT_EQ((*inter)[0], gated(0.5f, -1.0f, a) + gated(2.0f, 0.25f, a));
}

TEST(MoeExpertFfn, EmptyLayers) {
  const MoeAttributes a = attrs_of(MoeActivation::Relu, 0, false);
  const std::vector<float> w(2 * 4 * 4, 1.0f);
  RoutingPlan none = RoutingPlan::build({}, 0, 2, 1, false);
  none.build_row_slots();
  // Both drivers must keep identical signatures, or this list of function pointers has no common
  // type.
  for (auto* driver : {&run_moe_grouped, &run_moe_per_expert}) {
    auto out = (*driver)(none, {}, w, std::nullopt, w, std::nullopt, std::nullopt, std::nullopt, 4, 4, 4, a);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
  }
  // H = 0: rows routed, nothing to compute.
  const std::vector<float> logits = {1.0f, 0.0f, 0.0f, 1.0f};
  RoutingPlan two = RoutingPlan::build(logits, 2, 2, 1, false);
  two.build_row_slots();
  for (auto* driver : {&run_moe_grouped, &run_moe_per_expert}) {
    auto out = (*driver)(two, {}, {}, std::nullopt, {}, std::nullopt, std::nullopt, std::nullopt, 4, 0, 4, a);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
  }
}

class GroupedMinWork : public ::testing::Test {
 protected:
  // Runs after failed and skipped tests too, so no threshold leaks into later ones.
  void TearDown() override { unsetenv("ZENDRA_MOE_GROUPED_MIN_WORK"); }
};

TEST_F(GroupedMinWork, ThresholdParsing) {
  // Outer spaces and a plus sign are accepted. A minus sign, trailing letters or a value one above
  // UINT64_MAX fall back to the default of 300000000.
  const std::pair<const char*, uint64_t> cases[] = {
      {" +7 ", 7}, {"0", 0}, {"-1", 300000000}, {"", 300000000}, {"7x", 300000000},
      {"18446744073709551616", 300000000}, {"18446744073709551615", UINT64_MAX},
  };
  for (auto [text, expected] : cases) {
    // The final 1 lets each case overwrite the previous one. The new value must take effect at
    // once, so the threshold cannot be cached.
    setenv("ZENDRA_MOE_GROUPED_MIN_WORK", text, 1);
    EXPECT_EQ(grouped_min_work(), expected) << '"' << text << '"';
  }
  unsetenv("ZENDRA_MOE_GROUPED_MIN_WORK");
  EXPECT_EQ(grouped_min_work(), 300000000u);
}

TEST_F(GroupedMinWork, DriverChoice) {
  const std::vector<ExpertSegment> segs = {{0, 0, 3}, {2, 3, 10}};
  // No routed rows means the grouped driver whatever the thread count, so this comes before the
  // skip.
  EXPECT_TRUE(use_grouped_driver({}, 8, 8, 8));
  if (tarnel_ep_cpu::kernels::general_width() < 2) GTEST_SKIP() << "the general pool has one thread";
  setenv("ZENDRA_MOE_GROUPED_MIN_WORK", "0", 1);
  EXPECT_TRUE(use_grouped_driver(segs, 8, 8, 8));
  // 10 rows * 8 * (8 + 8) = 1280.
  setenv("ZENDRA_MOE_GROUPED_MIN_WORK", "1280", 1);
  EXPECT_TRUE(use_grouped_driver(segs, 8, 8, 8));
  // The threshold is inclusive: work of 1280 still chooses the grouped driver at 1280 but not at
  // 1281.
  setenv("ZENDRA_MOE_GROUPED_MIN_WORK", "1281", 1);
  EXPECT_FALSE(use_grouped_driver(segs, 8, 8, 8));
  unsetenv("ZENDRA_MOE_GROUPED_MIN_WORK");
  // Under the default threshold, 10 * 2048 * (2048 + 5632) = 157286400 is too little work.
  EXPECT_FALSE(use_grouped_driver(segs, 2048, 2048, 5632));
  const std::vector<ExpertSegment> big = {{0, 0, 1000}};
  // One expert is enough for the grouped driver if it has the rows: 1000 * 2048 * 5632 alone is
  // already over 11 billion.
  EXPECT_TRUE(use_grouped_driver(big, 11264, 2048, 5632));
}

TEST(MoeExpertFfn, ForEachRowVisitsEveryRowOnce) {
  for (uint64_t rows : {1, 3, 200, 4097}) {
    std::vector<float> buf(rows * 8, 0.0f);
    for_each_row(buf, 8, [](uint64_t r, std::span<float> row) {
      // Adding instead of assigning exposes repeated visits: row 5 visited twice would hold 10.
      for (float& v : row) v += static_cast<float>(r);
    });
    for (uint64_t r = 0; r < rows; ++r) ASSERT_EQ(buf[r * 8 + 7], static_cast<float>(r)) << rows;
  }
}

}  // namespace expert_ffn_test
