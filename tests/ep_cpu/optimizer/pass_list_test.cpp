/*
 * Checks which CPU passes are listed, in what order, and how each one answers for a valid and an
 * invalid graph. The list depends on two environment variables, so the tests set or unset both
 * before asking for it. The provider test then goes through the full list: run and postconditions
 * on a good graph, postconditions alone on a broken one.
 */
#include <gtest/gtest.h>

#include "ep_cpu/optimizer/pass_list.h"
#include "ep_cpu/provider.h"
#include "optimizer/graph_builder.h"
#include "support/env_guard.h"

namespace {

using namespace tarnel_test;

std::vector<std::string> names(const tarnel_optimizer::PassList& list) {
  std::vector<std::string> n;
  for (const auto& p : list) n.emplace_back(p->name());
  return n;
}

TEST(CpuPassList, OrderFollowsTheTwoSwitches) {
  const std::vector<std::string> base{"CpuSiluFusion", "OpFusion", "CpuMatMulNBitsBiasFusion",
                                      "CpuConvBatchNormActivationFusion"};
  // nullopt means the variable is unset. The exact text 1 adds a pass; 01, true, or a 1 with a
  // space beside it leaves the base list.
  struct Case {
    std::optional<std::string> projection, sibling;
    std::vector<std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt, base},
      {"1", std::nullopt,
       {"CpuSiluFusion", "CpuProjectionFusion", "OpFusion", "CpuMatMulNBitsBiasFusion",
        "CpuConvBatchNormActivationFusion"}},
      {std::nullopt, "1",
       {"CpuSiluFusion", "OpFusion", "CpuSiblingProjectionMerge", "CpuMatMulNBitsBiasFusion",
        "CpuConvBatchNormActivationFusion"}},
      {"1", "1",
       {"CpuSiluFusion", "CpuProjectionFusion", "OpFusion", "CpuSiblingProjectionMerge", "CpuMatMulNBitsBiasFusion",
        "CpuConvBatchNormActivationFusion"}},
      {"true", "01", base},
      {" 1", "1 ", base},
      {"", "", base},
      {"1\xff", "\xff", base},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    c.projection ? env.set("ZENDRA_PROJECTION_FUSION", *c.projection) : env.unset("ZENDRA_PROJECTION_FUSION");
    c.sibling ? env.set("TARNEL_SIBLING_MERGE", *c.sibling) : env.unset("TARNEL_SIBLING_MERGE");
    EXPECT_EQ(names(tarnel_ep_cpu::optimizer::cpu_optimization_passes()), c.expected)
        << c.projection.value_or("unset") << " / " << c.sibling.value_or("unset");
  }
}

TEST(CpuPassList, ProviderHandsOutTheListEveryPassChecksPostconditions) {
  EnvGuard env;
  env.set("ZENDRA_PROJECTION_FUSION", "1");
  env.set("TARNEL_SIBLING_MERGE", "1");
  tarnel_ep_cpu::CpuExecutionProvider provider;
  const tarnel_optimizer::PassList passes = provider.custom_passes();
  // The four base passes plus one for each switch.
  ASSERT_EQ(passes.size(), 6u);

  GraphBuilder b;
  ValueId x = b.input("x", {2});
  b.output(b.op("Relu", {x}, dims_of({2})));
  GraphBuilder broken;
  // Two graph outputs that no node produces make validate fail; each pass must report these same
  // findings under its own name.
  broken.output(broken.value({2}));
  broken.output(broken.value({3}));
  const auto findings = broken.g.validate();
  ASSERT_FALSE(findings);
  for (const auto& pass : passes) {
    EXPECT_TRUE(pass->run(b.g, {})) << pass->name();
    EXPECT_TRUE(pass->postconditions(b.g)) << pass->name();
    auto r = pass->postconditions(broken.g);
    ASSERT_FALSE(r);
    const auto* failed = r.error().get_if<tarnel_optimizer::PassError::PostconditionFailed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->pass, pass->name());
    EXPECT_EQ(failed->errors, findings.error());
  }
}

}  // namespace
