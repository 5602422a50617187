// LinearAttention against a float64 numpy reference of the recurrence
// (tests/models/tarnel_models/recurrent.py): two calls, the second from the
// reference's present state after the first, for each update rule and head
// layout.
#include <gtest/gtest.h>

#include "ep_cpu/node_test_runner.h"

namespace {

struct ReferenceCase {
  const char* name;
  tarnel_host_harness::ModelParams params;
};

class LinearAttentionReference : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(LinearAttentionReference, EveryCallMatchesTheReference) {
  EXPECT_EQ(tarnel_test::check_built_model_on_kernels("linear_attention_reference", GetParam().params, {1e-4, 1e-4}, 2), "");
}

INSTANTIATE_TEST_SUITE_P(
    Rules, LinearAttentionReference,
    ::testing::Values(
        ReferenceCase{"gated_delta_grouped", {}},
        ReferenceCase{"gated_per_key", {{"update_rule", "'gated'"}, {"per_key_decay", "True"}}},
        ReferenceCase{"delta_per_token_beta", {{"update_rule", "'delta'"}, {"per_head_beta", "False"}}},
        ReferenceCase{"linear_inverse", {{"update_rule", "'linear'"}, {"q_heads", "2"}, {"kv_heads", "4"},
                                         {"key_heads", "2"}}},
        ReferenceCase{"gated_delta_decode", {{"calls", "[1, 1]"}, {"q_heads", "2"}, {"kv_heads", "2"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
