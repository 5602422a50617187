// The dispatch ledger, in child processes since its decision is latched once
// per process.
#include "ep_cpu/dispatch_ledger.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/scheduling/pools/general_pool.h"
#include "support/child_process.h"

namespace tarnel_ep_cpu::dispatch_ledger {
namespace {

// The child half of the pair, started by name from the test below. The DISABLED_ prefix keeps it
// out of an ordinary run, where the process could already have taken its decision. The parent sets
// TARNEL_EXPECT_ON only when it expects recording, so its absence means the ledger must stay off.
TEST(DispatchLedger, DISABLED_ChildRecordsWhenOn) {
  const bool on = std::getenv("TARNEL_EXPECT_ON") != nullptr;
  // Both calls come before the setenv, so the decision is taken from the environment the parent
  // passed in.
  record_with(kSoftmaxRows, 1024);
  record_with(kGemmF32, 3, 4, 5);
  // Changing the variable after the decision has no effect.
  setenv("VORQ_CPU_DISPATCH_LEDGER", on ? "0" : "1", 1);
  record_with(kElementwiseF32, 7);
  EXPECT_EQ(init_from_env(), on);
  if (!on) {
    EXPECT_FALSE(log_created());
    EXPECT_TRUE(snapshot().empty());
    return;
  }
  auto entries = snapshot();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].family, kSoftmaxRows);
  EXPECT_EQ(entries[0].m, 1024u);
  // Only one size was given for this entry, and the second reads back as 1.
  EXPECT_EQ(entries[0].n, 1u);
  EXPECT_EQ(entries[1].family, kGemmF32);
  EXPECT_EQ(entries[1].m, 3u);
  EXPECT_EQ(entries[1].n, 4u);
  EXPECT_EQ(entries[1].k, 5u);
  for (const auto& e : entries) {
    EXPECT_STREQ(e.label, "f32");
    EXPECT_EQ(e.tier, supports(kAvx512F) ? 0 : supports(kAvx2 | kFma) ? 1 : 2);
    EXPECT_EQ(e.threads, general_pool::num_threads());
    EXPECT_EQ(e.reserved, 0);
  }
  // The list stops growing at its capacity; the rest is counted.
  for (size_t i = entries.size(); i < kCapacity + 10; ++i) record_with(kElementwiseF32, i);
  // The loop starts from the three entries already held: kCapacity - 3 calls fill the list and the
  // last 10 are dropped.
  EXPECT_EQ(snapshot().size(), kCapacity);
  EXPECT_EQ(dropped(), 10u);
}

TEST(DispatchLedger, SwitchedOnOnlyByExactlyOne) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {{std::nullopt, false}, {"0", false}, {"true", false}, {" 1", false},
                        {"1 ", false},         {"01", false}, {"1", true}};
  for (const auto& c : cases) {
    tarnel_test::EnvChanges env{{"VORQ_CPU_DISPATCH_LEDGER", c.value}};
    if (c.on) env.push_back({"TARNEL_EXPECT_ON", "1"});
    auto r = tarnel_test::run_test_in_child("DispatchLedger.DISABLED_ChildRecordsWhenOn", env);
    EXPECT_TRUE(r.passed()) << c.value.value_or("<unset>") << "\n" << r.output;
  }
}

}  // namespace
}  // namespace tarnel_ep_cpu::dispatch_ledger
