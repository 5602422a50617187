// CausalConvWithState through the real host on our provider alone (CPU
// fallback off, the node counted), against the host's own kernel and the
// builder's numpy reference.
#include <gtest/gtest.h>

#include "plugin_host.h"

namespace tarnel_e2e {
namespace {

class RecurrentE2e : public PluginHost {};

TEST_F(RecurrentE2e, CausalConvWithStateMatchesTheReference) {
  const std::vector<ModelParams> cases = {
      {},                                                      // prefill with a past state
      {{"length", "1"}},                                       // the decode step
      {{"past", "False"}, {"activation", "'silu'"}},          // zeros on the left
      {{"kernel", "1"}, {"bias", "False"}},                   // per-channel scale
  };
  for (const ModelParams& p : cases) {
    const ModelCase m = built("causal_conv_case", p);
    ASSERT_FALSE(m.data_sets.empty());
    auto ours = our_session(m.model, /*exclusive=*/true);
    ASSERT_TRUE(ours) << ours.error();
    const uint64_t before = executed();
    auto got = ours->run(m.data_sets[0].inputs);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(executed() - before, 1u);
    EXPECT_EQ(compare_outputs(*got, m.data_sets[0].outputs, {1e-5, 1e-5}), "");
    auto host = host_session(m.model);
    ASSERT_TRUE(host) << host.error();
    auto want = host->run(m.data_sets[0].inputs);
    ASSERT_TRUE(want) << want.error();
    EXPECT_EQ(compare_outputs(*got, *want, {1e-5, 1e-5}), "");
  }
}

}  // namespace
}  // namespace tarnel_e2e
